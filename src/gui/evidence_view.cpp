/*
 * Turns one verdict into pictures and words, then shows them. gather_verify_evidence fills a
 * VerifyEvidence in stages: names and words, then the registry row and manifest, then the decoded
 * pictures, so an early return still leaves a usable part. EvidenceView holds a bare pointer to
 * that struct, which must therefore outlive its display. A new verdict or a flip of the difference
 * toggle ends in refresh(), which derives pictures, captions, legend and messages afresh from the
 * pointer and the toggle. A click on a picture leads to show_full_size, which decodes the file or
 * Twin again because the struct holds pictures fitted for display.
 */
#include "gui/evidence_view.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <system_error>

#include "core/foundation/hashing.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace {

QImage to_qimage(const RgbImage& image) {
  // An image without pixels becomes a null QImage, which the view reads as "nothing to show".
  if (image.width <= 0 || image.height <= 0) return {};
  // The row length is passed because RgbImage rows are packed, while QImage would otherwise assume
  // rows padded to 4 bytes: a width of 5 gives 15 bytes here, not 16.
  QImage view(image.pixels.data(), image.width, image.height, image.width * 3,
              QImage::Format_RGB888);
  // The view above only borrows the pixels of `image`, so without the copy the result would dangle
  // once the caller's RgbImage is gone.
  return view.copy();  // owns its pixels
}

// A missing key and a value of another type both give an empty string, so callers test for
// emptiness instead of handling each malformed record.
std::string text_member(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// The error_code overload reports a failed lookup as false instead of throwing, so an unreachable
// drive counts as "no file there".
bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Each source is read in its own try block, so that one failure costs only the fields that depend
// on it. The stop token is looked at between the costly steps; a decode or comparison already
// under way runs to its end.
VerifyEvidence gather_verify_evidence(const std::filesystem::path& file, const Json& record,
                                      const std::string& verdict_text, Registry& registry,
                                      std::stop_token stop) {
  VerifyEvidence ev;
  ev.file_path = file;
  ev.verdict_text = verdict_text;
  ev.record = record;
  ev.twin_id = text_member(record, "twin_id");
  // A first description from the record alone, so that each early return below leaves words to
  // show. It is replaced further down when a full-resolution comparison has been made.
  ev.words = verdict_words::describe_verdict(record);
  // Without a Twin there is no row to look up and nothing to compare, so the file is not even
  // hashed.
  if (ev.twin_id.empty()) return ev;
  try {
    // A file that cannot be hashed leaves file_sha256 empty, and the work goes on: the registry
    // may still describe the Twin.
    ev.file_sha256 = sha256_file(file);
  } catch (const std::exception& e) {
    ev.failure = e.what();
  }
  std::optional<AssetView> view;
  try {
    view = registry.get_asset(ev.twin_id);
  } catch (const std::exception& e) {
    ev.failure = e.what();
  }
  // Without a row the media type stays empty and twin_missing stays false, for nothing is known
  // about where the Twin file is.
  if (!view) return ev;
  ev.media_type = view->media_type;
  ev.twin_path = view->twin_path;
  // An empty path in the row and a path with no regular file behind it are the same case for the
  // view.
  ev.twin_missing = ev.twin_path.empty() || !regular_file_at(ev.twin_path);
  // Who signed the Twin, when, and from which file: the signed manifest says.
  try {
    const Json manifest =
        parse_json(read_manifest_file_text(view->manifest_path));
    ev.source_name = text_member(manifest, "source_name");
    ev.created_utc = text_member(manifest, "created_utc");
    ev.signer = verdict_words::key_fingerprint(text_member(manifest, "public_key"));
  } catch (const std::exception&) {
    // An unreadable manifest falls back to the registry row for name and date. The row is not
    // asked for the signer, so that stays empty.
    ev.source_name = view->source_name;
    ev.created_utc = view->created_utc;
  }
  // Videos end here without pictures; refresh() picks their message by media_type.
  if (ev.media_type != "image" || stop.stop_requested()) return ev;

  const Json* integrity = record.find("integrity");
  // Stands in for the analysis below when there is none, or when its marks must not be drawn.
  const Json no_analysis;
  if (integrity != nullptr && integrity->is_object()) {
    ev.integrity_status = text_member(*integrity, "status");
    // Stays 0 when the record has no integrity object, so integrity_status has to be read first to
    // tell "no analysis" from "no block changed".
    ev.changed_blocks = evidence::changed_block_count(*integrity);
  }
  RgbImage picture;
  try {
    picture = decode_image(file);
  } catch (const std::exception&) {
    return ev;  // the verdict came from the bytes alone; nothing to draw
  }
  RgbImage twin;
  // A Twin file that exists but cannot be decoded is treated as missing from here on, so the
  // words, legend and message all say that no comparison was made.
  if (!ev.twin_missing && !stop.stop_requested()) {
    try {
      twin = decode_image(ev.twin_path);
    } catch (const std::exception&) {
      ev.twin_missing = true;
    }
  }
  if (stop.stop_requested()) return ev;
  // The exact bytes need no comparison: the two pictures are one.
  const bool exact = text_member(record, "status") == "REGISTERED_TWIN_INTACT";
  // A width above 0 means that the Twin was decoded. Both pictures are compared at their full
  // size, before anything is fitted for display, so the outline's regions are in the file's own
  // pixels and show_full_size can reuse them unscaled.
  if (twin.width > 0 && !exact) {
    ev.outline = evidence::outline_differences(picture, twin);
    // The verdict is described again with the outcome of the comparison, which can change the kind
    // and the marks allowed; what follows must read ev.words after this point.
    ev.words = verdict_words::describe_verdict(
        record, verdict_words::Comparison{ev.outline.compared, ev.outline.differs_throughout,
                                          static_cast<int>(ev.outline.regions.size())});
  }
  if (ev.twin_missing && ev.words.about_a_twin) {
    ev.words.details.push_back("The Twin file is not on this computer, so the file was not "
                               "compared with it at full resolution.");
  }
  // A picture that is not accepted as the Twin gets no marks: a tint there would read as an
  // edit of the user's photo.
  const bool marks = ev.words.show_changes;
  // The page and the exported PNG are made from this one picture, so a bundle shows the same marks
  // as the screen.
  const RgbImage map = evidence::evidence_picture(
      picture, marks && integrity != nullptr ? *integrity : no_analysis,
      marks ? ev.outline : evidence::DifferenceOutline{});
  ev.file_picture = to_qimage(map);
  ev.tamper_map_png = encode_png(map);
  if (twin.width > 0 && !stop.stop_requested()) {
    ev.twin_picture = to_qimage(evidence::fit_for_display(twin));
    // Overwrites `picture` with the difference, so it has to come after the outline and the tamper
    // map, which both need the file's own pixels.
    evidence::absolute_difference_in_place(picture, twin);  // the file is not needed any more
    ev.difference_picture = to_qimage(evidence::fit_for_display(picture));
  }
  return ev;
}

// Exact and rejected verdicts return early with their own text. The others get two lines: first
// the coarse block analysis, then the full-resolution outline, which can disagree because they
// measure different things.
QString evidence_legend(const VerifyEvidence& ev) {
  using verdict_words::Kind;
  QStringList lines;
  const std::string status = text_member(ev.record, "status");
  const Kind kind = ev.words.kind;
  if (status == "REGISTERED_TWIN_INTACT") {
    return QStringLiteral("The file's bytes are exactly the Twin's: the two pictures are one, "
                          "and there is nothing to mark.");
  }
  if (kind == Kind::NotYours || kind == Kind::MarkerMismatch) {
    lines << QStringLiteral("Nothing is marked: this picture is not accepted as one of your "
                            "Twins, so its differences from the closest Twin are not edits.");
    // A non-empty status was copied from an integrity object in this same record, so at() finds
    // its key here.
    if (!ev.integrity_status.empty() &&
        verdict_words::mostly_changed(ev.record.at("integrity"))) {
      lines << QStringLiteral("Most of the picture differs from that Twin: a different picture.");
    }
    return lines.join(QLatin1Char('\n'));
  }
  // Asked before the integrity status, because a count of blocks "tinted red" would be untrue for
  // a picture that carries no tint.
  if (kind == Kind::ChangedThroughout) {
    lines << QStringLiteral("%1 of 256 blocks of the coarse grid differ: the picture changed "
                            "throughout, so no area is marked.")
                 .arg(ev.changed_blocks);
  } else if (ev.integrity_status.empty()) {
    lines << QStringLiteral("No coarse analysis ran: the whole picture's similarity to the Twin "
                            "is below 0.7.");
  } else if (ev.integrity_status == "INTACT") {
    lines << QStringLiteral("Integrity INTACT: the pixels are exactly the Twin's.");
  } else if (ev.integrity_status == "UNAVAILABLE" || ev.integrity_status == "UNKNOWN") {
    lines << QStringLiteral("Integrity %1: the coarse analysis could not be made.")
                 .arg(QString::fromStdString(ev.integrity_status));
  } else {
    // Three changed blocks read "3 of 256 blocks changed (tinted red)."; with none, the sentence
    // must not speak of a tint.
    const QString blocks = ev.changed_blocks == 0
                               ? QStringLiteral("no block of the coarse grid changed.")
                               : QStringLiteral("%1 of 256 blocks changed (tinted red).")
                                     .arg(ev.changed_blocks);
    // The three values go in with a single arg() call, so a percent sign inside one of them is not
    // taken for a further placeholder.
    lines << QStringLiteral("%1, integrity %2: %3")
                 .arg(QString::fromStdString(status), QString::fromStdString(ev.integrity_status),
                      blocks);
  }
  // The missing Twin is asked about first: no outline was computed then, and the next branch would
  // wrongly blame the file's size.
  if (ev.twin_missing) {
    lines << QStringLiteral("No full-resolution comparison: the Twin file is not on this computer.");
  } else if (!ev.outline.compared) {
    lines << QStringLiteral("No full-resolution outline: the file is not the Twin's size.");
  } else if (ev.outline.differs_throughout) {
    lines << QStringLiteral("The file differs from the Twin throughout: no region is outlined.");
  } else if (ev.outline.regions.empty()) {
    lines << QStringLiteral("No region differs from the Twin beyond re-encoding.");
  } else {
    const auto n = static_cast<int>(ev.outline.regions.size());
    lines << (n == 1 ? QStringLiteral("1 region differs from the Twin beyond re-encoding "
                                      "(outlined yellow).")
                     : QStringLiteral("%1 regions differ from the Twin beyond re-encoding "
                                      "(outlined yellow).")
                           .arg(n));
  }
  return lines.join(QLatin1Char('\n'));
}

QString evidence_limits_text() {
  return QStringLiteral(
      "What this evidence can and cannot show: a valid watermark or signed record ties a file to "
      "one of your registered Twins; it does not show who made, copied or used the file. The "
      "watermark's payload survives JPEG re-encoding down to about quality 90 and its identity "
      "marker down to about quality 80 (measured on test photos); below that, verification "
      "rests on visual and regional similarity alone. The tamper map shows where pixels differ, "
      "not why or by whom.");
}

// ---- PictureBox ----------------------------------------------------------------------------

PictureBox::PictureBox(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void PictureBox::set_picture(const QImage& picture) {
  picture_ = picture;
  // The hand cursor and tooltip promise a click, so they come and go with the picture.
  setCursor(picture_.isNull() ? Qt::ArrowCursor : Qt::PointingHandCursor);
  setToolTip(picture_.isNull() ? QString() : QStringLiteral("Click to see it at full size"));
  update();
}

QSize PictureBox::sizeHint() const { return {240, 180}; }
QSize PictureBox::minimumSizeHint() const { return {80, 60}; }

void PictureBox::mouseReleaseEvent(QMouseEvent* event) {
  // The release must happen inside the box: dragging off it before letting go cancels the click,
  // as with a button.
  if (event->button() == Qt::LeftButton && !picture_.isNull() && rect().contains(event->pos())) {
    emit clicked();
  }
  QWidget::mouseReleaseEvent(event);
}

void PictureBox::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  // The picture is scaled up as well as down. An 800 by 600 picture in a 400 by 400 box becomes
  // 400 by 300 and is drawn from (0, 50).
  const QSize fitted = picture_.size().scaled(size(), Qt::KeepAspectRatio);
  const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                     fitted);
  painter.drawImage(target, picture_);
}

// ---- EvidenceView --------------------------------------------------------------------------

namespace {

// Body and message share the same stretch, so when one is hidden the other takes its whole place
// and the column keeps its size. The returned widget has no parent until the caller adds it to a
// layout.
QWidget* captioned(QLabel* caption, QWidget* body, QLabel* message = nullptr) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(caption);
  column->addWidget(body, 1);
  if (message != nullptr) column->addWidget(message, 1);
  return box;
}

}  // namespace

EvidenceView::EvidenceView(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("evidenceView"));
  // The selector names this one object, since a bare QFrame rule would also put the border on the
  // labels inside, which are QFrames too.
  setStyleSheet(QStringLiteral("QFrame#evidenceView { background: #2B2D31; border: 1px solid "
                               "#3A3D42; border-radius: 6px; }"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 10, 12, 10);
  column->setSpacing(8);

  // One line each, shortened in the middle when narrow, so both pictures start level and the
  // two columns stay equal whatever the captions say.
  file_caption = new ElidingLabel(QStringLiteral("This file"));
  twin_caption = new ElidingLabel(QStringLiteral("Twin"));
  for (QLabel* caption : {file_caption.data(), twin_caption.data()}) {
    caption->setFont(font_px(13, true));
  }
  file_box = new PictureBox;
  twin_box = new PictureBox;
  twin_message = make_label(QString());
  twin_message->setWordWrap(true);
  twin_message->setAlignment(Qt::AlignCenter);
  twin_message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  pictures_ = new QWidget;
  auto* pictures = new QHBoxLayout(pictures_);
  pictures->setContentsMargins(0, 0, 0, 0);
  pictures->setSpacing(10);
  pictures->addWidget(captioned(file_caption, file_box), 1);
  pictures->addWidget(captioned(twin_caption, twin_box, twin_message), 1);
  column->addWidget(pictures_, 1);
  connect(file_box, &PictureBox::clicked, this, [this] { show_full_size(false); });
  connect(twin_box, &PictureBox::clicked, this, [this] { show_full_size(true); });

  legend = make_label(QString());
  legend->setWordWrap(true);
  column->addWidget(legend);

  auto* controls = new QHBoxLayout;
  difference_toggle = new QCheckBox(QStringLiteral("Show absolute difference"));
  controls->addWidget(difference_toggle);
  controls->addStretch(1);
  export_note = make_label(QString(), 12);
  export_note->setWordWrap(true);
  export_note->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  export_note->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
  controls->addWidget(export_note, 1);
  export_button = make_button(QStringLiteral("Export Evidence\u2026"));
  controls->addWidget(export_button);
  column->addLayout(controls);
  connect(difference_toggle, &QCheckBox::toggled, this, [this] { refresh(); });

  // Comes last because refresh() touches all the widgets built above.
  show_evidence(nullptr);
}

// The evidence is not copied. Call this again with the new address, or with nullptr, before the
// struct shown is destroyed.
void EvidenceView::show_evidence(const VerifyEvidence* evidence) {
  evidence_ = evidence;
  // Unchecking would emit toggled and run refresh() once more. With the signal blocked, the
  // explicit call below runs exactly once, whether or not the box was checked.
  const QSignalBlocker quiet(difference_toggle);
  difference_toggle->setChecked(false);
  refresh();
}

// Goes through the checkbox, so refresh() follows from its toggled signal, and setting the state
// it already has does nothing.
void EvidenceView::set_show_difference(bool on) { difference_toggle->setChecked(on); }

void EvidenceView::set_picture_height(int pixels) {
  if (pictures_) pictures_->setFixedHeight(std::max(120, pixels));
}

int EvidenceView::height_to_fill_width() const {
  // The file's picture sets the proportions; the Twin's is used when the file has none, and 0
  // tells the caller that there is nothing to fit.
  const QImage& shown = file_box->picture().isNull() ? twin_box->picture() : file_box->picture();
  if (shown.isNull() || shown.width() <= 0) return 0;
  const QMargins m = contentsMargins() + layout()->contentsMargins();
  // The 10 is the gap between the two columns set in the constructor. With a width of 834 and side
  // margins of 24 in all, each column gets 400, and an 800 by 600 picture then needs 300 plus the
  // caption. Multiplying before dividing keeps the whole-number result exact to a pixel.
  const int column = (width() - m.left() - m.right() - 10) / 2;
  return column * shown.height() / shown.width() + file_caption->sizeHint().height() + 6;
}

void EvidenceView::show_full_size(bool twin) {
  const VerifyEvidence* ev = evidence_;
  if (ev == nullptr) return;
  QImage full;
  QString title;
  {
    // Decoding runs on the window's own thread; the inner scope restores the cursor before the
    // viewer opens.
    BusyCursor busy;
    try {
      if (twin) {
        if (!ev->twin_missing) full = to_qimage(decode_image(ev->twin_path));
        title = QStringLiteral("Twin %1").arg(QString::fromStdString(ev->twin_id));
      } else if (difference_toggle->isChecked()) {
        // The difference is kept only at display size, so this is the largest version there is.
        full = ev->difference_picture;
        title = QStringLiteral("Difference");
      } else {
        // The file at its own resolution, with the same marks as the picture on the page.
        const RgbImage picture = decode_image(ev->file_path);
        std::vector<PixelBox> tinted;
        std::vector<PixelBox> outlined;
        if (ev->words.show_changes) {
          if (const Json* integrity = ev->record.find("integrity"); integrity != nullptr) {
            // The blocks are converted to boxes for this picture's size, while the outlined
            // regions were already measured at full resolution.
            tinted = evidence::changed_block_boxes(*integrity, picture.width, picture.height);
          }
          outlined = ev->outline.regions;
        }
        // The last argument grows with the picture: a width of 6000 gives 20, and widths below 900
        // keep the minimum of 2.
        full = to_qimage(evidence::tamper_map(picture, tinted, outlined,
                                              std::max(2, picture.width / 300)));
        title = path_text(ev->file_path.filename());
      }
    } catch (const std::exception&) {
      full = {};
    }
  }
  // A missing or undecodable file falls back to the fitted picture already on view, so a click
  // still opens something when one exists.
  if (full.isNull()) full = twin ? ev->twin_picture : file_box->picture();
  if (full.isNull()) return;

  auto* window = new QDialog(this);
  // The dialog deletes itself on closing, and `viewer`, a QPointer, then becomes null by itself.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(title + QStringLiteral(" \u2014 %1 \u00D7 %2").arg(full.width()).arg(full.height()));
  auto* column = new QVBoxLayout(window);
  auto* fit = new QCheckBox(QStringLiteral("Fit to window"));
  column->addWidget(fit);
  auto* scroll = new QScrollArea;
  auto* label = new QLabel;
  label->setPixmap(QPixmap::fromImage(full));
  scroll->setWidget(label);
  scroll->setAlignment(Qt::AlignCenter);
  auto* fitted = new PictureBox;
  fitted->set_picture(full);
  // set_picture has just promised a click for full size; nothing listens to this box, so cursor
  // and tooltip are reset after it.
  fitted->setCursor(Qt::ArrowCursor);
  fitted->setToolTip(QString());
  fitted->hide();
  column->addWidget(scroll, 1);
  column->addWidget(fitted, 1);
  // With the dialog as context the connection ends with it, so the captured pointers are not used
  // after their widgets are gone.
  connect(fit, &QCheckBox::toggled, window, [scroll, fitted](bool on) {
    scroll->setVisible(!on);
    fitted->setVisible(on);
  });
  // The local `window` hides the member function of that name, hence the explicit this->.
  const QSize room = this->window()->size() * 0.9;
  window->resize(room);
  window->show();
  viewer = window;
}

void EvidenceView::refresh() {
  const VerifyEvidence* ev = evidence_;
  // Each flag implies the one before it: a difference needs a Twin on view, and a Twin is shown
  // only beside a file picture. The code below relies on this when it reads ev without a null
  // check.
  const bool pictures = ev != nullptr && !ev->file_picture.isNull();
  const bool twin_shown = pictures && !ev->twin_picture.isNull();
  const bool difference = twin_shown && difference_toggle->isChecked();

  file_box->set_picture(!pictures   ? QImage()
                        : difference ? ev->difference_picture
                                     : ev->file_picture);
  file_caption->setText(difference ? QStringLiteral("Difference \u00D7%1")
                                         .arg(evidence::DIFFERENCE_GAIN)
                                   : QStringLiteral("This file"));
  twin_box->set_picture(twin_shown ? ev->twin_picture : QImage());
  twin_box->setVisible(twin_shown);
  // The Twin beside a file that matches none is only the closest one, and says so.
  const bool closest_only = ev != nullptr && ev->words.kind == verdict_words::Kind::NotYours;
  twin_caption->setText(ev == nullptr || ev->twin_id.empty()
                            ? QStringLiteral("Twin")
                        : closest_only
                            ? QStringLiteral("Closest Twin %1 (not a match)")
                                  .arg(QString::fromStdString(ev->twin_id))
                            : QStringLiteral("Twin %1").arg(QString::fromStdString(ev->twin_id)));
  difference_toggle->setEnabled(twin_shown);
  const bool exportable = ev != nullptr && !ev->twin_id.empty() && ev->words.evidence_export;
  export_button->setEnabled(exportable);
  // A reason appears only when there is a verdict that cannot be exported; before a verification
  // the button is simply disabled.
  export_note->setText(ev != nullptr && !exportable
                           ? QString::fromStdString(ev->words.export_refusal)
                           : QString());
  export_note->setVisible(!export_note->text().isEmpty());

  using verdict_words::Kind;
  // The order matters: verdicts without a file or Twin come first, then videos, then a missing
  // Twin, and the general "could not be shown" last, since it would also hold for most of the
  // cases above it.
  QString message;
  if (ev == nullptr) {
    message = QStringLiteral("After a verification, the file and the Twin it names appear here "
                             "side by side.");
  } else if (ev->words.kind == Kind::FileMissing) {
    message = QStringLiteral("The file was not there to check, so there is nothing to show.");
  } else if (ev->words.kind == Kind::NoCandidate) {
    message = QStringLiteral("No registered Twin took part, so there is nothing to compare.");
  } else if (ev->twin_id.empty()) {
    message = QStringLiteral("This verdict names no Twin, so there is nothing to compare.");
  } else if (ev->media_type == "video") {
    message = QStringLiteral("Videos are compared by frames sampled from both; there are no "
                             "pictures to set side by side. The verdict above says how many "
                             "frames match.");
  } else if (ev->twin_missing) {
    message = QStringLiteral("The Twin file is not on this computer (it was moved or deleted, "
                             "or its record was restored without the media), so it cannot be "
                             "shown or compared pixel by pixel. The verdict rests on the signed "
                             "records.");
  } else if (!pictures) {
    message = QStringLiteral("The file could not be shown as a picture.");
  }
  twin_message->setText(message);
  // Message and Twin picture take turns in the same column, so exactly one of them is visible.
  twin_message->setVisible(!twin_shown);
  file_box->setVisible(pictures);
  file_caption->setVisible(pictures);
  // The difference view has its own key; the analysis's words return with the tamper map.
  legend->setText(!pictures    ? QString()
                  : difference ? QStringLiteral("Bright where the file differs from the Twin "
                                                "(brightened %1 times), black where they are "
                                                "equal.")
                                     .arg(evidence::DIFFERENCE_GAIN)
                               : evidence_legend(*ev));
  legend->setVisible(pictures);
}

}  // namespace lumitra::gui
