#pragma once
// The verdict in plain words, above the verdict record on the Verify page: a coloured icon and
// headline saying what the file is to the user, a sentence or two under it, the Twin it names
// (thumbnail, source file, protection date, signer key) when the Twin is theirs, and what each
// technical word of the record means.

#include <QColor>
#include <QFrame>
#include <QPointer>
#include <QWidget>

#include "core/verification/verdict_words.hpp"

class QLabel;

namespace lumitra::gui {

struct VerifyEvidence;

// The colour a tone is shown in (text colours that keep 4.5:1 on the page's surfaces).
QColor tone_colour(verdict_words::Tone tone);

// A round icon for a kind of verdict, drawn in its tone's colour.
class VerdictIcon : public QWidget {
  Q_OBJECT
 public:
  explicit VerdictIcon(QWidget* parent = nullptr);
  void set_kind(verdict_words::Kind kind, verdict_words::Tone tone);
  QSize sizeHint() const override { return {46, 46}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  verdict_words::Kind kind_ = verdict_words::Kind::Unknown;
  verdict_words::Tone tone_ = verdict_words::Tone::Neutral;
};

class VerdictCard : public QFrame {
  Q_OBJECT
 public:
  explicit VerdictCard(QWidget* parent = nullptr);
  // Shows the verdict of `evidence` (its record, words and Twin facts); hidden for nothing.
  void show_verdict(const VerifyEvidence* evidence);

  verdict_words::Kind kind() const { return kind_; }
  QColor colour() const { return colour_; }

  // What is on view, for tests and screenshots.
  QPointer<VerdictIcon> icon;
  QPointer<QLabel> headline;
  QPointer<QLabel> explanation;
  QPointer<QLabel> details;
  QPointer<QLabel> file_line;     // which file the verdict is about
  QPointer<QWidget> twin_panel;   // the Twin's facts, when the Twin is the user's match
  QPointer<QLabel> twin_heading;  // "Your Twin" or "Watermark of your Twin"
  QPointer<QLabel> thumbnail;
  QPointer<QLabel> twin_facts;
  QPointer<QLabel> terms;         // the technical words, explained

 private:
  verdict_words::Kind kind_ = verdict_words::Kind::Unknown;
  QColor colour_;
};

}  // namespace lumitra::gui
