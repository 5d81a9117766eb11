/*
 * Turns one verification's evidence into a tinted card with a painted icon, text blocks and an
 * optional panel of Twin facts. The constructor builds every widget once and ends by showing
 * nothing, so the card starts hidden. Each later call to show_verdict refills the same widgets
 * from the evidence it is given. The verdict's tone is mapped to one colour that the surface, the
 * border, the headline and the icon share. The icon stores its kind and tone and draws them at the
 * next paint event.
 */
#include "gui/verdict_card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "gui/evidence_view.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {

using verdict_words::Kind;
using verdict_words::Tone;

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// tone added later. Neutral, and a value outside the enum, leave the switch and get the muted text
// colour.
QColor tone_colour(Tone tone) {
  switch (tone) {
    case Tone::Good:
      return QColor(0x4A, 0xDE, 0x80);
    case Tone::Related:
      return QColor(0x7D, 0xB9, 0xFA);
    case Tone::Alert:
      return QColor(0xF8, 0x71, 0x71);
    case Tone::Caution:
      return QColor(0xFB, 0xBF, 0x24);
    case Tone::Neutral:
      break;
  }
  return QColor(colours::kMutedText);
}

// ---- VerdictIcon ---------------------------------------------------------------------------

VerdictIcon::VerdictIcon(QWidget* parent) : QWidget(parent) { setFixedSize(46, 46); }

// Nothing is drawn here: update() queues a repaint, and paintEvent reads both fields when it runs.
// Without that call the old icon could stay on screen.
void VerdictIcon::set_kind(Kind kind, Tone tone) {
  kind_ = kind;
  tone_ = tone;
  update();
}

void VerdictIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor colour = tone_colour(tone_);
  QColor fill = colour;
  fill.setAlpha(48);
  // The 46 pixel widget inset by 2 gives a disc 42 wide, of radius 21 around (23, 23). Its
  // outline, 2 pixels thick, reaches 22 from the centre and is not clipped.
  const QRectF disc = QRectF(rect()).adjusted(2, 2, -2, -2);
  p.setPen(QPen(colour, 2));
  p.setBrush(fill);
  p.drawEllipse(disc);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(colour, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPointF c = disc.center();
  // Symbols are given as offsets from the disc's centre, with y growing downwards: at(-3, 7) is
  // the point (20, 30). A new symbol has to stay within about 20 of the centre to clear the ring.
  const auto at = [&c](double dx, double dy) { return QPointF(c.x() + dx, c.y() + dy); };
  switch (kind_) {
    case Kind::TwinUnchanged: {  // a tick
      QPainterPath tick(at(-9, 0));
      tick.lineTo(at(-3, 7));
      tick.lineTo(at(10, -7));
      p.drawPath(tick);
      break;
    }
    case Kind::Reencoded: {  // two copies, one over the other
      p.setPen(QPen(colour, 2.4));
      p.drawRoundedRect(QRectF(at(-10, -9), QSizeF(13, 13)), 2, 2);
      // Only the second square is filled, and thinly, so the first one's outline still shows
      // through where they overlap.
      p.setBrush(fill);
      p.drawRoundedRect(QRectF(at(-3, -3), QSizeF(13, 13)), 2, 2);
      break;
    }
    case Kind::VideoMatch: {  // a play sign
      QPainterPath play(at(-6, -9));
      play.lineTo(at(9, 0));
      play.lineTo(at(-6, 9));
      play.closeSubpath();
      p.drawPath(play);
      break;
    }
    case Kind::PartOf: {  // a frame with a piece cut out of it
      p.setPen(QPen(colour, 2, Qt::DashLine));
      p.drawRect(QRectF(at(-11, -11), QSizeF(22, 22)));
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawRect(QRectF(at(-4, -4), QSizeF(11, 11)));
      break;
    }
    case Kind::NotYours: {  // a cross
      p.drawLine(at(-7, -7), at(7, 7));
      p.drawLine(at(7, -7), at(-7, 7));
      break;
    }
    case Kind::ChangedThroughout: {  // a wave
      QPainterPath wave(at(-11, 2));
      // The curves meet at the centre with control points (-1, -8) and (1, 8) opposite each other,
      // which keeps the join smooth.
      wave.cubicTo(at(-6, -8), at(-1, -8), at(0, 0));
      wave.cubicTo(at(1, 8), at(6, 8), at(11, -2));
      p.drawPath(wave);
      break;
    }
    case Kind::EditedHere:
    case Kind::MarkerMismatch: {  // an exclamation mark
      p.drawLine(at(0, -11), at(0, 3));
      // With the 3.2 pen left on, the dot's radius would grow from 2.3 to 3.9 and nearly close the
      // gap under the stroke.
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawEllipse(at(0, 10), 2.3, 2.3);
      break;
    }
    case Kind::FileMissing:
    case Kind::NoCandidate:
    case Kind::Unknown: {  // a question mark
      QPainterPath hook(at(-6, -5));
      hook.cubicTo(at(-6, -13), at(7, -13), at(6, -5));
      hook.cubicTo(at(5, 0), at(0, -1), at(0, 4));
      p.drawPath(hook);
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      p.drawEllipse(at(0, 10), 2.3, 2.3);
      break;
    }
  }
}

// ---- VerdictCard ---------------------------------------------------------------------------

namespace {

// The label starts empty and without a parent; the layout it is added to gives it one. Its text
// can be selected, so IDs and file names can be copied.
QLabel* wrapped(int pixels, bool bold = false) {
  QLabel* label = make_label(QString(), pixels, bold);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The ID line is written unconditionally, so the caller checks that there is an ID. Each other
// fact is left out when empty, which avoids a label with nothing after it.
QString facts_text(const VerifyEvidence& ev) {
  QStringList lines;
  lines << QStringLiteral("Twin ") + QString::fromStdString(ev.twin_id);
  if (!ev.source_name.empty()) {
    lines << QStringLiteral("Made from: ") + QString::fromStdString(ev.source_name);
  }
  if (!ev.created_utc.empty()) {
    lines << QStringLiteral("Protected: ") +
                 QString::fromStdString(verdict_words::date_words(ev.created_utc));
  }
  if (!ev.signer.empty()) {
    lines << QStringLiteral("Signed with key: ") + QString::fromStdString(ev.signer);
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

VerdictCard::VerdictCard(QWidget* parent) : QFrame(parent) {
  // The style sheet set in show_verdict selects this name. Changing it in one place only would
  // lose the tint and border.
  setObjectName(QStringLiteral("verdictCard"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(14);

  icon = new VerdictIcon;
  auto* icon_column = new QVBoxLayout;
  // The stretch under the icon holds it at the top, level with the headline, however tall the text
  // grows.
  icon_column->addWidget(icon);
  icon_column->addStretch(1);
  row->addLayout(icon_column);

  auto* words = new QVBoxLayout;
  words->setSpacing(6);
  headline = wrapped(20, true);
  headline->setObjectName(QStringLiteral("verdictHeadline"));
  explanation = wrapped(14);
  details = wrapped(13);
  file_line = wrapped(12);
  terms = wrapped(12);
  for (QLabel* muted : {details.data(), file_line.data(), terms.data()}) {
    muted->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
  }
  words->addWidget(headline);
  words->addWidget(explanation);
  words->addWidget(details);
  words->addWidget(file_line);
  words->addWidget(terms);
  words->addStretch(1);
  // Stretch 1 gives the spare width to the text, while the Twin panel beside it keeps to its own
  // size.
  row->addLayout(words, 1);

  twin_panel = new QWidget;
  auto* twin_column = new QVBoxLayout(twin_panel);
  twin_column->setContentsMargins(0, 0, 0, 0);
  twin_column->setSpacing(6);
  twin_heading = make_label(QString(), 12, true);
  thumbnail = new QLabel;
  thumbnail->setFixedSize(176, 120);
  thumbnail->setAlignment(Qt::AlignCenter);
  thumbnail->setWordWrap(true);
  thumbnail->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px; color: %2;")
                               .arg(colours::kWindow, colours::kMutedText));
  twin_facts = wrapped(12);
  twin_facts->setFixedWidth(250);
  twin_column->addWidget(twin_heading);
  twin_column->addWidget(thumbnail);
  twin_column->addWidget(twin_facts);
  twin_column->addStretch(1);
  row->addWidget(twin_panel);

  // This has to come last, after the widgets exist and the members are set.
  show_verdict(nullptr);
}

// The evidence is only read during the call; no pointer to it is kept. Null hides the card and
// returns early, so kind(), colour() and the texts still hold the previous verdict.
void VerdictCard::show_verdict(const VerifyEvidence* ev) {
  setVisible(ev != nullptr);
  if (ev == nullptr) return;
  const verdict_words::VerdictWords& w = ev->words;
  kind_ = w.kind;
  colour_ = tone_colour(w.tone);
  // A tinted surface with a strong edge in the verdict's colour.
  QColor surface = colour_;
  // Alpha 26 of 255 is a tint of about a tenth. HexArgb keeps it in the colour's name: the Good
  // tone gives #1a4ade80 for the surface and #4ade80 for the border. The selector limits the frame
  // to the card, since its labels are QFrames too.
  surface.setAlpha(26);
  setStyleSheet(QStringLiteral("QFrame#verdictCard { background: %1; border: 1px solid %2; "
                               "border-left: 6px solid %2; border-radius: 6px; }")
                    .arg(surface.name(QColor::HexArgb), colour_.name()));
  icon->set_kind(w.kind, w.tone);
  headline->setText(QString::fromStdString(w.headline));
  headline->setStyleSheet(QStringLiteral("color: %1;").arg(colour_.name()));
  explanation->setText(QString::fromStdString(w.explanation));
  QStringList detail_lines;
  for (const std::string& d : w.details) detail_lines << QString::fromStdString(d);
  // A failure does not replace the verdict; it is added as the last detail line.
  if (!ev->failure.empty()) {
    detail_lines << QStringLiteral("Not all of the evidence could be read: ") +
                        QString::fromStdString(ev->failure);
  }
  details->setText(detail_lines.join(QLatin1Char('\n')));
  // Hiding an empty label also removes the layout spacing around it.
  details->setVisible(!detail_lines.isEmpty());
  file_line->setText(QStringLiteral("Checked: ") + path_text(ev->file_path.filename()));

  QStringList term_lines;
  for (const verdict_words::Term& t : w.terms) {
    term_lines << QString::fromStdString(t.word) + QStringLiteral(" \u2014 ") +
                      QString::fromStdString(t.meaning);
  }
  terms->setText(term_lines.isEmpty()
                     ? QString()
                     : QStringLiteral("What the words of the record mean:\n") +
                           term_lines.join(QLatin1Char('\n')));
  terms->setVisible(!term_lines.isEmpty());

  // The Twin's facts only where the Twin is the user's match or the mark read is its own;
  // the closest of several non-matching Twins stays a secondary detail.
  const bool twin_shown =
      !ev->twin_id.empty() && (w.about_a_twin || w.kind == Kind::MarkerMismatch);
  twin_panel->setVisible(twin_shown);
  // Leaving here keeps the previous Twin's picture and facts in the hidden panel; they are
  // overwritten before it is shown again.
  if (!twin_shown) return;
  twin_heading->setText(w.kind == Kind::MarkerMismatch ? QStringLiteral("Watermark of your Twin")
                                                       : QStringLiteral("Your Twin"));
  if (!ev->twin_picture.isNull()) {
    // The picture is fitted inside 176 by 120 with its proportions kept: 1920 by 1080 becomes 176
    // by 99, centred on the label's background.
    thumbnail->setPixmap(QPixmap::fromImage(ev->twin_picture.scaled(
        thumbnail->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  } else {
    thumbnail->setPixmap(QPixmap());
    // The video test comes first, so a video whose Twin file is missing still reads "Video Twin".
    thumbnail->setText(ev->media_type == "video" ? QStringLiteral("Video Twin")
                       : ev->twin_missing        ? QStringLiteral("Twin file not on this computer")
                                                 : QStringLiteral("No picture"));
  }
  twin_facts->setText(facts_text(*ev));
}

}  // namespace lumitra::gui
