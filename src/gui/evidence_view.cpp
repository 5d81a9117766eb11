#include "gui/evidence_view.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <system_error>

#include "core/hashing.hpp"
#include "core/image.hpp"
#include "core/registry.hpp"
#include "gui/theme.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace {

QImage to_qimage(const RgbImage& image) {
  if (image.width <= 0 || image.height <= 0) return {};
  QImage view(image.pixels.data(), image.width, image.height, image.width * 3,
              QImage::Format_RGB888);
  return view.copy();  // owns its pixels
}

std::string text_member(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

VerifyEvidence gather_verify_evidence(const std::filesystem::path& file, const Json& record,
                                      const std::string& verdict_text, Registry& registry) {
  VerifyEvidence ev;
  ev.file_path = file;
  ev.verdict_text = verdict_text;
  ev.record = record;
  ev.twin_id = text_member(record, "twin_id");
  if (ev.twin_id.empty()) return ev;
  ev.file_sha256 = sha256_file(file);
  const std::optional<AssetView> view = registry.get_asset(ev.twin_id);
  if (!view) return ev;
  if (const Json* media = view->find("media_type"); media != nullptr && media->is_string()) {
    ev.media_type = media->as_string();
  }
  if (const Json* path = view->find("twin_path"); path != nullptr && path->is_string()) {
    ev.twin_path = path->as_string();
  }
  ev.twin_missing = ev.twin_path.empty() || !regular_file_at(ev.twin_path);
  if (ev.media_type != "image") return ev;

  const Json* integrity = record.find("integrity");
  const Json no_analysis;
  if (integrity != nullptr && integrity->is_object()) {
    ev.integrity_status = text_member(*integrity, "status");
    ev.changed_blocks = evidence::changed_block_count(*integrity);
  }
  RgbImage picture;
  try {
    picture = decode_image(file);
  } catch (const std::exception&) {
    return ev;  // the verdict came from the bytes alone; nothing to draw
  }
  RgbImage twin;
  if (!ev.twin_missing) {
    try {
      twin = decode_image(ev.twin_path);
    } catch (const std::exception&) {
      ev.twin_missing = true;
    }
  }
  if (twin.width > 0) ev.outline = evidence::outline_differences(picture, twin);
  const RgbImage map = evidence::evidence_picture(
      picture, integrity != nullptr ? *integrity : no_analysis, ev.outline);
  ev.file_picture = to_qimage(map);
  ev.tamper_map_png = encode_png(map);
  if (twin.width > 0) {
    ev.twin_picture = to_qimage(evidence::fit_for_display(twin));
    evidence::absolute_difference_in_place(picture, twin);  // the file is not needed any more
    ev.difference_picture = to_qimage(evidence::fit_for_display(picture));
  }
  return ev;
}

QString evidence_legend(const VerifyEvidence& ev) {
  QStringList lines;
  const std::string status = text_member(ev.record, "status");
  if (ev.integrity_status.empty()) {
    lines << QStringLiteral("%1: no integrity analysis ran (the file does not look enough like "
                            "the Twin).")
                 .arg(QString::fromStdString(status));
  } else {
    const QString blocks = ev.changed_blocks == 0
                               ? QStringLiteral("no block of the coarse grid changed.")
                               : QStringLiteral("%1 of 256 blocks changed (tinted red).")
                                     .arg(ev.changed_blocks);
    lines << QStringLiteral("%1, integrity %2: %3")
                 .arg(QString::fromStdString(status), QString::fromStdString(ev.integrity_status),
                      blocks);
  }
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
  update();
}

QSize PictureBox::sizeHint() const { return {240, 180}; }
QSize PictureBox::minimumSizeHint() const { return {80, 60}; }

void PictureBox::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QSize fitted = picture_.size().scaled(size(), Qt::KeepAspectRatio);
  const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                     fitted);
  painter.drawImage(target, picture_);
}

// ---- EvidenceView --------------------------------------------------------------------------

namespace {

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
  auto* pictures = new QHBoxLayout;
  pictures->setSpacing(10);
  pictures->addWidget(captioned(file_caption, file_box), 1);
  pictures->addWidget(captioned(twin_caption, twin_box, twin_message), 1);
  column->addLayout(pictures, 1);

  legend = make_label(QString());
  legend->setWordWrap(true);
  column->addWidget(legend);

  auto* controls = new QHBoxLayout;
  difference_toggle = new QCheckBox(QStringLiteral("Show absolute difference"));
  controls->addWidget(difference_toggle);
  controls->addStretch(1);
  export_button = make_button(QStringLiteral("Export Evidence\u2026"));
  controls->addWidget(export_button);
  column->addLayout(controls);
  connect(difference_toggle, &QCheckBox::toggled, this, [this] { refresh(); });

  show_evidence(nullptr);
}

void EvidenceView::show_evidence(const VerifyEvidence* evidence) {
  evidence_ = evidence;
  const QSignalBlocker quiet(difference_toggle);
  difference_toggle->setChecked(false);
  refresh();
}

void EvidenceView::set_show_difference(bool on) { difference_toggle->setChecked(on); }

void EvidenceView::refresh() {
  const VerifyEvidence* ev = evidence_;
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
  twin_caption->setText(ev != nullptr && !ev->twin_id.empty()
                            ? QStringLiteral("Twin %1").arg(QString::fromStdString(ev->twin_id))
                            : QStringLiteral("Twin"));
  difference_toggle->setEnabled(twin_shown);
  export_button->setEnabled(ev != nullptr && !ev->twin_id.empty());

  QString message;
  if (ev == nullptr) {
    message = QStringLiteral("After a verification, the file and the Twin it names appear here "
                             "side by side.");
  } else if (ev->twin_id.empty()) {
    message = QStringLiteral("This verdict names no Twin, so there is nothing to compare.");
  } else if (ev->media_type == "video") {
    message = QStringLiteral("Videos are compared by sampled frames; see the verdict record.");
  } else if (ev->twin_missing) {
    message = QStringLiteral("The Twin file is not on this computer (it was moved or deleted, "
                             "or its record was restored without the media), so it cannot be "
                             "shown or compared pixel by pixel. The verdict rests on the signed "
                             "records.");
  } else if (!pictures) {
    message = QStringLiteral("The file could not be shown as a picture.");
  }
  twin_message->setText(message);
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
