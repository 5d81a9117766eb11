#pragma once
// The evidence beside a verdict on the Verify page: the verified file and the Twin it names side
// by side, the integrity analysis's changed blocks tinted on the file and the regions that
// differ beyond re-encoding outlined, a legend, a toggle to the absolute difference, and the
// facts an evidence bundle is made of.

#include <QFrame>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/evidence/evidence_diff.hpp"
#include "core/foundation/bytes.hpp"
#include "core/foundation/json.hpp"
#include "core/verification/verdict_words.hpp"

class QCheckBox;
class QLabel;
class QPushButton;

namespace lumitra {
class Registry;
}

namespace lumitra::gui {

// What one verification leaves for the evidence view and the bundle.
struct VerifyEvidence {
  std::filesystem::path file_path;
  std::string file_sha256;
  std::string verdict_text;  // as shown in the output box
  Json record;
  std::string twin_id;      // empty: the verdict names no Twin
  std::string media_type;   // "image" or "video" as the registry says
  bool twin_missing = false;  // the registry names a Twin file that is not on disk
  std::filesystem::path twin_path;
  QImage file_picture;        // tamper map (file, tinted and outlined), fitted for display
  QImage twin_picture;        // the Twin file, fitted for display
  QImage difference_picture;  // |file - Twin|, brightened, fitted for display
  evidence::DifferenceOutline outline;
  int changed_blocks = 0;
  std::string integrity_status;  // "" when no analysis ran
  Bytes tamper_map_png;          // the tamper map as saved into a bundle
  // The verdict in plain words (with the full-resolution comparison when one ran).
  verdict_words::VerdictWords words;
  // The Twin as its signed manifest describes it (empty when it cannot be read).
  std::string source_name;
  std::string created_utc;
  std::string signer;  // key fingerprint
  std::string failure;  // why some of the above could not be made, in words
};

// Gathers the evidence of `record` (the verdict for `file`): reads the Twin's row and manifest,
// decodes the file and the Twin file when both are images on disk and makes the pictures. Never
// throws: what cannot be read is left empty (and said in `failure`). Stops early, leaving the
// pictures empty, once `stop` is requested.
VerifyEvidence gather_verify_evidence(const std::filesystem::path& file, const Json& record,
                                      const std::string& verdict_text, Registry& registry,
                                      std::stop_token stop = {});

// The plain words under the pictures: the verdict word, the changed blocks, the outline.
QString evidence_legend(const VerifyEvidence& evidence);
// The note on what the evidence can and cannot show, always on the page.
QString evidence_limits_text();

// A picture scaled to fit its box, aspect ratio kept, centred. A click on it asks for the
// picture at full size.
class PictureBox : public QWidget {
  Q_OBJECT
 public:
  explicit PictureBox(QWidget* parent = nullptr);
  void set_picture(const QImage& picture);
  const QImage& picture() const { return picture_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QImage picture_;
};

class EvidenceView : public QFrame {
  Q_OBJECT
 public:
  explicit EvidenceView(QWidget* parent = nullptr);
  // Shows `evidence`, or the empty state for nothing.
  void show_evidence(const VerifyEvidence* evidence);
  void set_show_difference(bool on);
  // The height the two pictures get (the page gives what its view allows).
  void set_picture_height(int pixels);
  // The height at which the pictures shown fill their columns' width (captions included).
  int height_to_fill_width() const;
  // Opens a window with the file's picture (or the Twin's) at full resolution.
  void show_full_size(bool twin);

  // What is on view, for tests and screenshots.
  QPointer<PictureBox> file_box;
  QPointer<PictureBox> twin_box;
  QPointer<QLabel> file_caption;
  QPointer<QLabel> twin_caption;
  QPointer<QLabel> twin_message;  // replaces the Twin's picture when there is none to show
  QPointer<QLabel> legend;
  QPointer<QCheckBox> difference_toggle;
  QPointer<QPushButton> export_button;
  QPointer<QLabel> export_note;  // why there is nothing to export, when there is not
  QPointer<QWidget> viewer;      // the full-size window last opened

 private:
  void refresh();
  const VerifyEvidence* evidence_ = nullptr;
  QPointer<QWidget> pictures_;
};

}  // namespace lumitra::gui
