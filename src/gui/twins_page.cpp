// The My Twins page: the registered Twins, newest first, each with "Verify" and "Monitor".

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "core/registry.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/theme.hpp"
#include "gui/twin_list.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {

// ---- Model ---------------------------------------------------------------------------------

TwinListModel::TwinListModel(std::vector<TwinRow> rows, QObject* parent)
    : QAbstractListModel(parent), rows_(std::move(rows)) {}

int TwinListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TwinListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TwinRow& r = row(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return r.twin_id;
    case SourceRole:
      return r.source_text;
    case PathRole:
      return r.twin_path;
    case Qt::ToolTipRole:
      return r.source_text + QLatin1Char('\n') + r.twin_path;
    default:
      return {};
  }
}

// ---- Painting ------------------------------------------------------------------------------

namespace {

constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 28;

QFont twin_id_font() { return font_px(15, true); }
QFont row_font() { return font_px(13); }

// The room a Twin ID takes: at least that of the widest well-formed ID ("LM-" and 20 upper-case
// hexadecimal digits), so that the source names line up from row to row.
int twin_id_width(const QString& twin_id) {
  static const int widest = [] {
    const QFontMetrics metrics(twin_id_font());
    int digit = 0;
    for (QChar c : QStringLiteral("0123456789ABCDEF")) {
      digit = std::max(digit, metrics.horizontalAdvance(c));
    }
    return metrics.horizontalAdvance(QStringLiteral("LM-")) + 20 * digit;
  }();
  return std::max(widest, QFontMetrics(twin_id_font()).horizontalAdvance(twin_id));
}

}  // namespace

TwinRowGeometry TwinRowGeometry::of(const QRect& item, int twin_id_width) {
  TwinRowGeometry g;
  // The row's padding: 5 across, 6 above and below.
  g.frame = item.adjusted(5, 6, -5, -6);
  const int mid = g.frame.center().y();
  const int id_height = g.frame.height() - 24;
  // From the right edge: "Monitor" (10 around it), then "Verify" (5 around it).
  g.monitor = QRect(g.frame.right() - 10 - kButtonWidth + 1, mid - kButtonHeight / 2,
                    kButtonWidth, kButtonHeight);
  g.verify = QRect(g.monitor.left() - 10 - 5 - kButtonWidth, g.monitor.top(), kButtonWidth,
                   kButtonHeight);
  // An ID too long for the row is shortened rather than drawn under the buttons.
  const int id_left = g.frame.left() + 15;
  const int id_room = std::max(0, g.verify.left() - 5 - 15 - id_left);
  g.twin_id = QRect(id_left, g.frame.top() + 12, std::min(twin_id_width, id_room), id_height);
  const int source_left = g.twin_id.right() + 1 + 15 + 20;
  const int source_right = g.verify.left() - 5 - 20;
  g.source = QRect(source_left, g.frame.top(), std::max(0, source_right - source_left),
                   g.frame.height());
  return g;
}

TwinRowDelegate::TwinRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

int TwinRowDelegate::row_height() {
  const int line = QFontMetrics(twin_id_font()).height();
  return 6 + 12 + std::max(line, kButtonHeight - 24) + 12 + 6;
}

QSize TwinRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& /*index*/) const {
  return {option.rect.width() > 0 ? option.rect.width() : 600, row_height()};
}

void TwinRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  const QString twin_id = index.data(Qt::DisplayRole).toString();
  const QFont id_font = twin_id_font();
  const QFontMetrics id_metrics(id_font);
  const TwinRowGeometry g = TwinRowGeometry::of(option.rect, twin_id_width(twin_id));

  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor(colours::kRow));
  painter->drawRoundedRect(g.frame, 8, 8);

  painter->setPen(QColor(colours::kText));
  painter->setFont(id_font);
  painter->drawText(g.twin_id, Qt::AlignLeft | Qt::AlignVCenter,
                    id_metrics.elidedText(twin_id, Qt::ElideRight, g.twin_id.width()));

  const QFont font = row_font();
  const QFontMetrics metrics(font);
  painter->setFont(font);
  painter->setPen(QColor(colours::kMutedText));
  const QString source = index.data(TwinListModel::SourceRole).toString();
  painter->drawText(g.source, Qt::AlignLeft | Qt::AlignVCenter,
                    metrics.elidedText(source, Qt::ElideMiddle, g.source.width()));

  const auto button = [&](const QRect& rect, Part part, const QString& text) {
    const char* fill = colours::kAccent;
    if (pressed_index == index && pressed_part == part) {
      fill = colours::kAccentPressed;
    } else if (hover_index == index && hover_part == part) {
      fill = colours::kAccentHover;
    }
    painter->setPen(Qt::NoPen);
    painter->setBrush(QColor(fill));
    painter->drawRoundedRect(rect, 6, 6);
    painter->setPen(QColor("#FFFFFF"));
    painter->drawText(rect, Qt::AlignCenter, text);
  };
  button(g.verify, Part::Verify, QStringLiteral("Verify"));
  button(g.monitor, Part::Monitor, QStringLiteral("Monitor"));

  if (option.state & QStyle::State_HasFocus) {
    painter->setPen(QPen(QColor(colours::kAccent), 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(g.frame).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
  painter->restore();
}

// ---- View ----------------------------------------------------------------------------------

TwinListView::TwinListView(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("twin_list"));
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(true);
  verticalScrollBar()->setSingleStep(24);
  delegate_ = new TwinRowDelegate(this);
  setItemDelegate(delegate_);
}

void TwinListView::set_rows(std::vector<TwinRow> rows) {
  auto* old = model_;
  model_ = new TwinListModel(std::move(rows), this);
  setModel(model_);
  delete old;
}

QRect TwinListView::verify_button_rect(int row) const {
  const QModelIndex index = model_ ? model_->index(row) : QModelIndex();
  if (!index.isValid()) return {};
  return TwinRowGeometry::of(visualRect(index), twin_id_width(model_->row(row).twin_id)).verify;
}

QRect TwinListView::monitor_button_rect(int row) const {
  const QModelIndex index = model_ ? model_->index(row) : QModelIndex();
  if (!index.isValid()) return {};
  return TwinRowGeometry::of(visualRect(index), twin_id_width(model_->row(row).twin_id)).monitor;
}

TwinRowDelegate::Part TwinListView::part_at(const QPoint& pos, QModelIndex* index) const {
  *index = indexAt(pos);
  if (!index->isValid()) return TwinRowDelegate::Part::None;
  if (verify_button_rect(index->row()).contains(pos)) return TwinRowDelegate::Part::Verify;
  if (monitor_button_rect(index->row()).contains(pos)) return TwinRowDelegate::Part::Monitor;
  return TwinRowDelegate::Part::None;
}

void TwinListView::set_hover(const QModelIndex& index, TwinRowDelegate::Part part) {
  if (delegate_->hover_index == index && delegate_->hover_part == part) return;
  const QModelIndex previous = delegate_->hover_index;
  delegate_->hover_index = index;
  delegate_->hover_part = part;
  if (previous.isValid()) update(previous);
  if (index.isValid()) update(index);
  viewport()->setCursor(part == TwinRowDelegate::Part::None ? Qt::ArrowCursor
                                                            : Qt::PointingHandCursor);
}

void TwinListView::mouseMoveEvent(QMouseEvent* event) {
  QModelIndex index;
  const auto part = part_at(event->position().toPoint(), &index);
  set_hover(part == TwinRowDelegate::Part::None ? QModelIndex() : index, part);
  QListView::mouseMoveEvent(event);
}

void TwinListView::leaveEvent(QEvent* event) {
  set_hover(QModelIndex(), TwinRowDelegate::Part::None);
  QListView::leaveEvent(event);
}

void TwinListView::mousePressEvent(QMouseEvent* event) {
  QModelIndex index;
  const auto part = part_at(event->position().toPoint(), &index);
  if (event->button() == Qt::LeftButton && part != TwinRowDelegate::Part::None) {
    delegate_->pressed_index = index;
    delegate_->pressed_part = part;
    setCurrentIndex(index);
    update(index);
    event->accept();
    return;
  }
  QListView::mousePressEvent(event);
}

void TwinListView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && delegate_->pressed_index.isValid()) {
    const QPersistentModelIndex pressed = delegate_->pressed_index;
    const auto pressed_part = delegate_->pressed_part;
    delegate_->pressed_index = QPersistentModelIndex();
    delegate_->pressed_part = TwinRowDelegate::Part::None;
    update(pressed);
    QModelIndex index;
    const auto part = part_at(event->position().toPoint(), &index);
    event->accept();
    // Like a button: the click counts when released over the button it started on.
    if (index == pressed && part == pressed_part) request(index.row(), part);
    return;
  }
  QListView::mouseReleaseEvent(event);
}

void TwinListView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      currentIndex().isValid()) {
    request(currentIndex().row(), TwinRowDelegate::Part::Verify);
    return;
  }
  QListView::keyPressEvent(event);
}

void TwinListView::request(int row, TwinRowDelegate::Part part) {
  const TwinRow& r = model_->row(row);
  if (part == TwinRowDelegate::Part::Verify) {
    emit verify_requested(r.twin_path, r.twin_id);
  } else if (part == TwinRowDelegate::Part::Monitor) {
    emit monitor_requested(r.twin_id);
  }
}

// ---- The page ------------------------------------------------------------------------------

void LumitraApp::show_twins_page() {
  current_page = "twins";
  _clear_content();
  QVBoxLayout* column = _page_column(35, 30);
  pack(column, make_label(QStringLiteral("My Twins"), 30, true), {});

  twin_list_frame = new QFrame;
  auto* list_box = new QVBoxLayout(twin_list_frame);
  list_box->setContentsMargins(0, 0, 0, 0);
  list_box->setSpacing(0);
  QWidget* holder = pack(column, twin_list_frame, Pad::y(25, 0), Place::FillX);
  holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  column->setStretchFactor(holder, 1);
  _populate_twin_list();
}

void LumitraApp::_populate_twin_list() {
  if (!twin_list_frame) return;
  const auto old = twin_list_frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* widget : old) delete widget;
  auto* list_box = qobject_cast<QVBoxLayout*>(twin_list_frame->layout());
  while (QLayoutItem* item = list_box->takeAt(0)) delete item;

  const auto notice = [&](const QString& text, int pixels) {
    QLabel* label = make_label(text, pixels);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    pack(list_box, label, Pad::y(30, 30), Place::FillX);
    list_box->addStretch(1);
  };

  std::vector<AssetView> views;
  try {
    views = registry->list_assets();
  } catch (...) {
    notice(QStringLiteral("Unable to load Twins:\n") + error_message(std::current_exception()),
           13);
    return;
  }
  if (views.empty()) {
    notice(QStringLiteral("No Twins created yet."), 16);
    return;
  }

  std::vector<TwinRow> rows;
  rows.reserve(views.size());
  const auto text = [](const AssetView& view, std::string_view key) {
    const Json* value = view.find(key);
    return value != nullptr && value->is_string() ? QString::fromStdString(value->as_string())
                                                  : QString();
  };
  for (const AssetView& view : views) {
    TwinRow row{text(view, "twin_id"), text(view, "source_name"), text(view, "twin_path")};
    if (text(view, "compatibility_state") == QLatin1String("legacy")) {
      row.source_text += QStringLiteral(" \u2014 Legacy record (migration required)");
    }
    rows.push_back(std::move(row));
  }
  auto* view = new TwinListView;
  view->set_rows(std::move(rows));
  list_box->addWidget(view);
  // Queued: both actions rebuild the content area, this list included.
  connect(
      view, &TwinListView::verify_requested, this,
      [this](const QString& path, const QString& twin_id) {
        verify_asset_file(to_path(path), twin_id.toStdString());
      },
      Qt::QueuedConnection);
  connect(
      view, &TwinListView::monitor_requested, this,
      [this](const QString& twin_id) { select_twin_for_monitor(twin_id.toStdString()); },
      Qt::QueuedConnection);
}

void LumitraApp::verify_asset_file(const std::filesystem::path& path,
                                   const std::optional<std::string>& twin_id) {
  try {
    if (twin_id) {
      const auto view = registry->get_asset(*twin_id);
      const Json* state = view ? view->find("compatibility_state") : nullptr;
      if (state != nullptr && state->is_string() && state->as_string() == "legacy") {
        dialogs().information(
            this, QStringLiteral("Legacy Twin"),
            QStringLiteral("This older record is preserved. It is not a current cloud "
                           "registration. Recover Registrations can restore an existing V4 "
                           "cloud record; V3 Twins require an explicit migration."));
        return;
      }
    }
  } catch (...) {
    dialogs().error(this, QStringLiteral("Verification Error"),
                    error_message(std::current_exception()));
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    dialogs().error(this, QStringLiteral("File Missing"),
                    QStringLiteral("Twin file not found:\n") + path_text(path));
    return;
  }
  verify_file = path;
  show_verify_page();
  if (verify_label) verify_label->setText(path_text(path));
}

}  // namespace lumitra::gui
