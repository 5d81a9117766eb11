// The My Twins page: the registered Twins, newest first (or in the order chosen), each with its
// picture, "Verify" and "Monitor"; a search over all of them; a preview of the one selected.

#include "gui/twins_page.hpp"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>
#include <filesystem>
#include <system_error>

#include "core/registry/registry.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/verify_page.hpp"
#include "gui/websearch_page.hpp"
#include "gui/theme.hpp"
#include "gui/thumbnails.hpp"
#include "gui/twin_list.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {

// ---- Model ---------------------------------------------------------------------------------

QString created_text(const std::string& created_utc) {
  // The stored time is parsed as ISO text and shown in the user's own zone: "2024-05-01T22:30:00Z"
  // reads "2024-05-02 00:30" at UTC+2. Without a zone mark such as the Z, Qt takes the text as
  // local time already and the conversion changes nothing.
  const QDateTime when = QDateTime::fromString(QString::fromStdString(created_utc), Qt::ISODate);
  // Text that does not parse gives an empty string, which callers test for so as to leave the date
  // out rather than show a broken one.
  if (!when.isValid()) return {};
  return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// The comparison is exact and case-sensitive, so an empty or new media type falls through to
// "Unknown type" until it is given a branch here.
QString media_words(const QString& media_type) {
  if (media_type == QLatin1String("image")) return QStringLiteral("Image");
  if (media_type == QLatin1String("video")) return QStringLiteral("Video");
  return QStringLiteral("Unknown type");
}

namespace {

// A key whose record has gone still yields a row, so that row numbers keep matching the keys. Such
// a row has an empty twin_id, and the rest of the page tests for that: no media words, no picture,
// and the preview stays in its cleared state.
TwinRow row_of(const Registry::ListingRow& listed) {
  TwinRow row;
  if (!listed.found) {
    row.source_text = QStringLiteral("This Twin is no longer in the registry.");
    return row;
  }
  row.twin_id = QString::fromStdString(listed.twin_id);
  row.source_text = QString::fromStdString(listed.source_name);
  if (listed.legacy) row.source_text += QStringLiteral(" \u2014 Legacy record (migration required)");
  row.twin_path = QString::fromStdString(listed.twin_path);
  row.created_text = created_text(listed.created_utc);
  row.media_type = QString::fromStdString(listed.media_type);
  // Legacy is tested first, so a legacy record reads "Legacy" even when it is also registered. The
  // delegate picks its colour by comparing these same words, so a change of wording has to be made
  // in paint() too.
  row.state = listed.legacy       ? QStringLiteral("Legacy")
              : listed.registered ? QStringLiteral("Registered")
                                  : QStringLiteral("Pending");
  return row;
}

QString detail_of(const TwinRow& row) {
  QStringList parts;
  // The day only: the row is narrow at the window's smallest size; the preview has the time.
  if (!row.created_text.isEmpty()) parts << row.created_text.left(10);
  // Without an ID there is no real Twin behind the row, so "Unknown type" is not shown for a
  // missing record or a failed read.
  if (!row.twin_id.isEmpty()) parts << media_words(row.media_type);
  return parts.join(QStringLiteral(" \u00B7 "));
}

// Pages kept in memory: a few screens above and below the one on view.
constexpr std::size_t kPagesKept = 24;

}  // namespace

// Only the ordered keys are handed over here; no row is read until a view asks for one. The
// thumbnail cache is not owned, may be null, and has to outlive the model.
TwinListModel::TwinListModel(std::shared_ptr<Registry> registry,
                             std::vector<Registry::ListingKey> keys, ThumbnailCache* thumbnails,
                             QObject* parent)
    : QAbstractListModel(parent),
      registry_(std::move(registry)),
      keys_(std::move(keys)),
      thumbnails_(thumbnails) {}

// A flat list: a valid parent has no children, as Qt expects of list models. The count comes from
// the keys alone, so asking for it never touches the registry.
int TwinListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(keys_.size());
}

// Rows are read a page at a time on first use and then served from memory. The returned reference
// lasts only until the page is dropped to make room for another, so callers should use it at once
// and not store it.
const std::vector<TwinRow>& TwinListModel::page(int number) const {
  // Scrolling and repainting ask for the same rows again and again; this lookup keeps those calls
  // from reading the registry each time.
  if (auto it = pages_.find(number); it != pages_.end()) return it->second;
  const std::size_t first = static_cast<std::size_t>(number) * kPageRows;
  std::vector<TwinRow> rows;
  try {
    // Rows are expected back in key order, since row() finds a Twin purely by its position in the
    // page.
    for (const Registry::ListingRow& listed : registry_->listing_rows(keys_, first, kPageRows)) {
      rows.push_back(row_of(listed));
    }
    ++pages_read_;
  } catch (const std::exception& e) {
    // Shown in the rows themselves; the page is read again when it is next needed.
    const std::size_t count = std::min<std::size_t>(kPageRows, keys_.size() - first);
    // One error row is repeated for each row of the page, fewer on a short last page: with 10 keys
    // left, 10 copies. The result is not put in pages_, which is what lets a later call try again.
    // The vector is shared by all failed reads, so the next failure overwrites it.
    TwinRow failed;
    failed.source_text = QStringLiteral("Unable to load Twins: ") + QString::fromUtf8(e.what());
    static std::vector<TwinRow> unreadable;
    unreadable.assign(count, failed);
    return unreadable;
  }
  // Room is made before the new page goes in, so the page about to be returned cannot be the one
  // dropped. The page read longest ago goes first, however recently it was used. pages_ and
  // page_order_ must hold the same numbers, or front() would name a page that is no longer there.
  if (pages_.size() >= kPagesKept) {
    pages_.erase(page_order_.front());
    page_order_.pop_front();
  }
  page_order_.push_back(number);
  return pages_.emplace(number, std::move(rows)).first->second;
}

const TwinRow& TwinListModel::row(int index) const {
  // Division picks the page and the remainder the place in it: index 2 * kPageRows + 3 is entry 3
  // of page 2. The index is not checked here, so callers must pass one from 0 to rowCount() - 1.
  const std::vector<TwinRow>& rows = page(index / kPageRows);
  return rows[static_cast<std::size_t>(index % kPageRows)];
}

QVariant TwinListModel::data(const QModelIndex& index, int role) const {
  // The range is checked before row() is called, because row() indexes without checking. Asking
  // for any role may read the row's page from the registry.
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TwinRow& r = row(index.row());
  switch (role) {
    case Qt::DisplayRole:
      return r.twin_id;
    case SourceRole:
      return r.source_text;
    case PathRole:
      return r.twin_path;
    case DetailRole:
      return detail_of(r);
    case StateRole:
      return r.state;
    case MediaRole:
      return r.media_type;
    case Qt::DecorationRole: {
      // An empty QVariant, here or for a null image below, is how the delegate learns that it must
      // draw a placeholder instead.
      if (thumbnails_ == nullptr || r.twin_id.isEmpty()) return {};
      const QImage image = thumbnails_->get(r.twin_id, r.twin_path, r.media_type);
      return image.isNull() ? QVariant() : QVariant(image);
    }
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
constexpr int kThumbnail = 56;
constexpr const char* kRowSelected = "#3B4250";

QFont twin_id_font() { return font_px(15, true); }
QFont row_font() { return font_px(13); }
QFont detail_font() { return font_px(12); }

// The room a Twin ID takes: at least that of the widest well-formed ID ("LM-" and 20 upper-case
// hexadecimal digits), so that the source names line up from row to row.
int twin_id_width(const QString& twin_id) {
  // Measured once, on first use, and kept. If "LM-" is 30 pixels wide and the widest digit 10, the
  // result is 30 + 20 * 10 = 230. The widest digit is used for all 20 places, so no well-formed ID
  // needs more by this sum.
  static const int widest = [] {
    const QFontMetrics metrics(twin_id_font());
    int digit = 0;
    for (QChar c : QStringLiteral("0123456789ABCDEF")) {
      digit = std::max(digit, metrics.horizontalAdvance(c));
    }
    return metrics.horizontalAdvance(QStringLiteral("LM-")) + 20 * digit;
  }();
  // A shorter ID still gets the full column; a longer one gets its own width, which
  // TwinRowGeometry::of() then limits to the room in the row.
  return std::max(widest, QFontMetrics(twin_id_font()).horizontalAdvance(twin_id));
}

}  // namespace

// The buttons are painted, not real widgets, so painting and hit testing must agree on where they
// are. Both get their rectangles from here and with the same twin_id_width, and a change of layout
// made here reaches both.
TwinRowGeometry TwinRowGeometry::of(const QRect& item, int twin_id_width) {
  TwinRowGeometry g;
  // The row's padding: 5 across, 6 above and below.
  g.frame = item.adjusted(5, 6, -5, -6);
  const int mid = g.frame.center().y();
  // From the right edge: "Monitor" (10 around it), then "Verify" (5 around it).
  g.monitor = QRect(g.frame.right() - 10 - kButtonWidth + 1, mid - kButtonHeight / 2,
                    kButtonWidth, kButtonHeight);
  g.verify = QRect(g.monitor.left() - 10 - 5 - kButtonWidth, g.monitor.top(), kButtonWidth,
                   kButtonHeight);
  g.thumbnail = QRect(g.frame.left() + 8, mid - kThumbnail / 2, kThumbnail, kThumbnail);
  // An ID too long for the row is shortened rather than drawn under the buttons.
  const int text_left = g.thumbnail.right() + 1 + 12;
  const int text_right = g.verify.left() - 5 - 15;
  // In a very narrow row the buttons may start left of the text; zero keeps the widths from going
  // negative.
  const int room = std::max(0, text_right - text_left);
  const int id_line = QFontMetrics(twin_id_font()).height();
  const int line = QFontMetrics(row_font()).height();
  const int small_line = QFontMetrics(detail_font()).height();
  // The three lines are centred as one block on the frame's middle. Heights of 20, 17 and 15 with
  // two gaps of 2 make 56, so the block starts 28 above the middle. row_height() adds up the same
  // lines and gaps and must follow any change here.
  const int top = mid - (id_line + 2 + line + 2 + small_line) / 2;
  g.twin_id = QRect(text_left, top, std::min(twin_id_width, room), id_line);
  g.source = QRect(text_left, top + id_line + 2, room, line);
  g.detail = QRect(text_left, g.source.bottom() + 1 + 2, room, small_line);
  return g;
}

void paint_thumbnail_placeholder(QPainter* painter, const QRect& box, const QString& media_type,
                                 bool waiting) {
  // The caller's pen, brush and font are put back at the end, since the row delegate goes on
  // painting with the same painter.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor(colours::kSurface));
  painter->drawRoundedRect(box, 6, 6);
  painter->setPen(QColor(colours::kMutedText));
  // The mark grows with the box: 14 pixels in the list's 56-pixel thumbnail, 37 in the preview's
  // 150, and never below 10.
  QFont font = font_px(std::max(10, box.height() / 4), true);
  painter->setFont(font);
  QString mark;
  // Waiting is tested before the media type, so a picture still on its way shows the dots and not
  // a mark that looks final.
  if (waiting) {
    mark = QStringLiteral("\u2026");
  } else if (media_type == QLatin1String("video")) {
    mark = QStringLiteral("\u25B6");  // a play sign: no picture is made of a video
  } else {
    mark = QStringLiteral("?");  // the Twin file is missing or cannot be read
  }
  painter->drawText(box, Qt::AlignCenter, mark);
  painter->restore();
}

void paint_thumbnail(QPainter* painter, const QRect& box, const QImage& image) {
  // The picture is scaled to fit, up or down, without distortion and then centred: 400 by 200 in a
  // 56-pixel square becomes 56 by 28, with 14 pixels free above and below. Both callers deal with
  // a null image before they come here.
  const QSize fitted = image.size().scaled(box.size(), Qt::KeepAspectRatio);
  const QRect target(box.left() + (box.width() - fitted.width()) / 2,
                     box.top() + (box.height() - fitted.height()) / 2, fitted.width(),
                     fitted.height());
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter->drawImage(target, image);
  painter->restore();
}

TwinRowDelegate::TwinRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

int TwinRowDelegate::row_height() {
  // The taller of picture and text decides. Up to 52 pixels of text the thumbnail wins, giving 6 +
  // 68 + 6 = 80; with 56 pixels of text the row is 6 + 72 + 6 = 84.
  const int lines = QFontMetrics(twin_id_font()).height() + 2 + QFontMetrics(row_font()).height() +
                    2 + QFontMetrics(detail_font()).height();
  return 6 + std::max(kThumbnail + 12, lines + 16) + 6;
}

QSize TwinRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                const QModelIndex& /*index*/) const {
  // The height is the same for every index, which the view's uniform item sizes depend on. The 600
  // stands in only while the view has not given the row a width.
  return {option.rect.width() > 0 ? option.rect.width() : 600, row_height()};
}

void TwinRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  const QString twin_id = index.data(Qt::DisplayRole).toString();
  const QFont id_font = twin_id_font();
  const QFontMetrics id_metrics(id_font);
  // The same call, with the same arguments, as the view makes to find the buttons under the mouse,
  // so what is clicked is what was drawn.
  const TwinRowGeometry g = TwinRowGeometry::of(option.rect, twin_id_width(twin_id));
  const bool selected = option.state & QStyle::State_Selected;

  painter->setPen(Qt::NoPen);
  painter->setBrush(QColor(selected ? kRowSelected : colours::kRow));
  painter->drawRoundedRect(g.frame, 8, 8);

  const QVariant picture = index.data(Qt::DecorationRole);
  // The model gives either a picture or nothing, with no hint why it is missing. For a missing one
  // the cache is asked again, this time for its state, to tell a picture still being made from one
  // that will not come.
  if (picture.canConvert<QImage>() && !picture.value<QImage>().isNull()) {
    paint_thumbnail(painter, g.thumbnail, picture.value<QImage>());
  } else {
    const QString media = index.data(TwinListModel::MediaRole).toString();
    const auto* model = qobject_cast<const TwinListModel*>(index.model());
    // This default stands when there is no cache, no Twin ID or a different kind of model, so
    // those rows do not appear to be loading.
    ThumbnailCache::State state = ThumbnailCache::State::Placeholder;
    if (thumbnails != nullptr && model != nullptr && !twin_id.isEmpty()) {
      thumbnails->get(twin_id, index.data(TwinListModel::PathRole).toString(), media, &state);
    }
    paint_thumbnail_placeholder(painter, g.thumbnail, media,
                                state == ThumbnailCache::State::Waiting);
  }

  painter->setPen(QColor(colours::kText));
  painter->setFont(id_font);
  // Shortened in the middle, when it must be: both ends of an ID stay recognisable.
  painter->drawText(g.twin_id, Qt::AlignLeft | Qt::AlignVCenter,
                    id_metrics.elidedText(twin_id, Qt::ElideMiddle, g.twin_id.width()));

  const QFont font = row_font();
  const QFontMetrics metrics(font);
  painter->setFont(font);
  painter->setPen(QColor(colours::kText));
  const QString source = index.data(TwinListModel::SourceRole).toString();
  painter->drawText(g.source, Qt::AlignLeft | Qt::AlignVCenter,
                    metrics.elidedText(source, Qt::ElideMiddle, g.source.width()));

  // "date · Image · " in the muted colour, then the state in its own colour.
  const QFont small = detail_font();
  const QFontMetrics small_metrics(small);
  painter->setFont(small);
  QString detail = index.data(TwinListModel::DetailRole).toString();
  const QString state = index.data(TwinListModel::StateRole).toString();
  // The separator belongs to the muted text and is added only when something stands on both sides
  // of it.
  if (!state.isEmpty() && !detail.isEmpty()) detail += QStringLiteral(" \u00B7 ");
  const QString shown_detail = small_metrics.elidedText(detail, Qt::ElideRight, g.detail.width());
  painter->setPen(QColor(colours::kMutedText));
  painter->drawText(g.detail, Qt::AlignLeft | Qt::AlignVCenter, shown_detail);
  // The state starts where the muted text ended, measured on the shortened text that was really
  // drawn. If that text fills the line, the state is left out rather than drawn over it.
  const int used = small_metrics.horizontalAdvance(shown_detail);
  if (!state.isEmpty() && used < g.detail.width()) {
    const char* colour = state == QLatin1String("Registered") ? colours::kSignedIn
                         : state == QLatin1String("Pending")  ? colours::kRetained
                                                              : colours::kMutedText;
    painter->setPen(QColor(colour));
    const QRect rest = g.detail.adjusted(used, 0, 0, 0);
    painter->drawText(rest, Qt::AlignLeft | Qt::AlignVCenter,
                      small_metrics.elidedText(state, Qt::ElideRight, rest.width()));
  }
  // The buttons draw their words with the painter's current font, which is still the small one of
  // the detail line at this point.
  painter->setFont(font);

  // Index and part must both match, so only the one button under the mouse changes colour. Pressed
  // is tested before hover because during a click both usually hold.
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

  // Drawn last so that nothing covers it. The selected row gets a 2-pixel line and a row with
  // focus only a 1-pixel one; the inset of 1 keeps the thicker line, which is centred on its path,
  // inside the frame.
  if (selected || (option.state & QStyle::State_HasFocus)) {
    painter->setPen(QPen(QColor(colours::kAccentHover), selected ? 2 : 1));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(g.frame).adjusted(1, 1, -1, -1), 8, 8);
  }
  painter->restore();
}

// ---- View ----------------------------------------------------------------------------------

TwinListView::TwinListView(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("twin_list"));
  // The view may measure one row and use that height for all, which matters with a long list. A
  // height that varied by row would break this.
  setUniformItemSizes(true);
  // One row at a time is selected, for the preview beside the list.
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  // Without tracking, Qt reports mouse moves only while a button is held, and the painted buttons
  // would not light up on hover.
  setMouseTracking(true);
  verticalScrollBar()->setSingleStep(24);
  delegate_ = new TwinRowDelegate(this);
  setItemDelegate(delegate_);
}

void TwinListView::set_rows(std::shared_ptr<Registry> registry,
                            std::vector<Registry::ListingKey> keys, ThumbnailCache* thumbnails) {
  // The new model is set before the old one is deleted, so the view never refers to a model that
  // is gone.
  auto* old = model_;
  model_ = new TwinListModel(std::move(registry), std::move(keys), thumbnails, this);
  setModel(model_);
  delete old;
  // The delegate keeps its own pointer to the cache to ask for the waiting state, and it must be
  // the cache the model uses.
  delegate_->thumbnails = thumbnails;
  if (thumbnails != nullptr) {
    // A picture that arrives is painted if its row is on view; others wait for their turn.
    connect(thumbnails, &ThumbnailCache::ready, viewport(), [this] { viewport()->update(); });
  }
  // This has to come after setModel(), which gives the view a new selection model; a connection
  // made earlier would listen to the old one. When nothing is current, row() is -1, which
  // show_twin_preview() takes as "clear".
  connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { emit row_selected(current.row()); });
}

QRect TwinListView::verify_button_rect(int row) const {
  const QModelIndex index = model_ ? model_->index(row) : QModelIndex();
  // No model or a row out of range gives an empty rectangle, which contains no point, so hit
  // testing needs no check of its own. Otherwise the result is in viewport coordinates, like the
  // mouse positions it is compared with.
  if (!index.isValid()) return {};
  return TwinRowGeometry::of(visualRect(index), twin_id_width(model_->row(row).twin_id)).verify;
}

QRect TwinListView::monitor_button_rect(int row) const {
  const QModelIndex index = model_ ? model_->index(row) : QModelIndex();
  if (!index.isValid()) return {};
  return TwinRowGeometry::of(visualRect(index), twin_id_width(model_->row(row).twin_id)).monitor;
}

// The index is filled in even when no button is hit, so a caller can tell a plain part of a row
// from empty space.
TwinRowDelegate::Part TwinListView::part_at(const QPoint& pos, QModelIndex* index) const {
  *index = indexAt(pos);
  if (!index->isValid()) return TwinRowDelegate::Part::None;
  if (verify_button_rect(index->row()).contains(pos)) return TwinRowDelegate::Part::Verify;
  if (monitor_button_rect(index->row()).contains(pos)) return TwinRowDelegate::Part::Monitor;
  return TwinRowDelegate::Part::None;
}

void TwinListView::set_hover(const QModelIndex& index, TwinRowDelegate::Part part) {
  // Mouse moves arrive in quick succession; while the mouse stays on the same button nothing is
  // repainted.
  if (delegate_->hover_index == index && delegate_->hover_part == part) return;
  const QModelIndex previous = delegate_->hover_index;
  delegate_->hover_index = index;
  delegate_->hover_part = part;
  // Both rows are repainted, the one left and the one entered, or the old button would keep its
  // hover colour.
  if (previous.isValid()) update(previous);
  if (index.isValid()) update(index);
  viewport()->setCursor(part == TwinRowDelegate::Part::None ? Qt::ArrowCursor
                                                            : Qt::PointingHandCursor);
}

void TwinListView::mouseMoveEvent(QMouseEvent* event) {
  QModelIndex index;
  const auto part = part_at(event->position().toPoint(), &index);
  // Off the buttons the index is dropped too, so moving over the plain part of different rows
  // counts as no change and costs no repaint.
  set_hover(part == TwinRowDelegate::Part::None ? QModelIndex() : index, part);
  QListView::mouseMoveEvent(event);
}

void TwinListView::leaveEvent(QEvent* event) {
  // No move event comes once the mouse is outside, so the last button would stay lit without this.
  set_hover(QModelIndex(), TwinRowDelegate::Part::None);
  QListView::leaveEvent(event);
}

void TwinListView::mousePressEvent(QMouseEvent* event) {
  QModelIndex index;
  const auto part = part_at(event->position().toPoint(), &index);
  // A left press on a button is handled here alone and does not reach QListView. The row is
  // therefore made current by hand, which also selects it and brings it into the preview. Nothing
  // is requested yet; that waits for the release.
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
    // The press is copied and cleared before anything else, so the button returns to normal and no
    // old press is left behind, whether or not the click counts. Pressing "Verify" and releasing
    // on "Monitor" of the same row requests nothing.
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
  // Return or Enter acts as "Verify" on the current row. With no current row the key goes on to
  // QListView.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      currentIndex().isValid()) {
    request(currentIndex().row(), TwinRowDelegate::Part::Verify);
    return;
  }
  QListView::keyPressEvent(event);
}

void TwinListView::request(int row, TwinRowDelegate::Part part) {
  // The row must exist, as row() does not check it. The signals carry the path and ID rather than
  // a row number, so a receiver that runs later does not depend on this list still being there.
  const TwinRow& r = model_->row(row);
  if (part == TwinRowDelegate::Part::Verify) {
    emit verify_requested(r.twin_path, r.twin_id);
  } else if (part == TwinRowDelegate::Part::Monitor) {
    emit monitor_requested(r.twin_id);
  }
}

// ---- The page ------------------------------------------------------------------------------

namespace {

// The position in this list is the combo box index, the value kept in twins_order and the number
// listing_order() switches on. A new order goes at the same place in both.
const QStringList kOrderNames = {QStringLiteral("Newest first"), QStringLiteral("Oldest first"),
                                 QStringLiteral("Name A\u2013Z"), QStringLiteral("Name Z\u2013A")};

Registry::ListingOrder listing_order(int index) {
  switch (index) {
    case 1:
      return Registry::ListingOrder::OldestFirst;
    case 2:
      return Registry::ListingOrder::NameAscending;
    case 3:
      return Registry::ListingOrder::NameDescending;
    // Index 0 and anything unexpected both mean newest first.
    default:
      return Registry::ListingOrder::NewestFirst;
  }
}

// The preview's picture: the kept thumbnail file when it exists, else the list's copy.
class PreviewPicture final : public QWidget {
 public:
  explicit PreviewPicture(QWidget* parent = nullptr) : QWidget(parent) {
    setFixedSize(200, 150);
    setObjectName(QStringLiteral("twin_preview_picture"));
  }
  // The three values together choose what is painted: an image when there is one, else a
  // placeholder for the type or the waiting state. An empty type without waiting leaves the area
  // blank, which is how show_twin_preview() clears it.
  void show_image(const QImage& image, const QString& media_type, bool waiting) {
    image_ = image;
    media_type_ = media_type;
    waiting_ = waiting;
    update();
  }
  const QImage& image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    if (media_type_.isEmpty() && !waiting_) return;  // nothing selected
    if (image_.isNull()) {
      paint_thumbnail_placeholder(&painter, rect(), media_type_, waiting_);
    } else {
      paint_thumbnail(&painter, rect(), image_);
    }
  }

 private:
  QImage image_;
  QString media_type_;
  bool waiting_ = false;
};

}  // namespace

TwinsPage::TwinsPage(LumitraApp& app) : Page(app) {}

TwinsPage::~TwinsPage() = default;

TwinListView* TwinsPage::twin_list_view() const {
  // Null both before the page has been built and while a notice, such as "No Twins created yet.",
  // stands in place of the list. Callers must check for it.
  if (!twin_list_frame) return nullptr;
  return twin_list_frame->findChild<TwinListView*>();
}

ThumbnailCache& TwinsPage::thumbnails() {
  // Made on first use and kept by the page object, so pictures already loaded survive a new
  // search, a new order or a return to the page.
  if (!twin_thumbnails_) {
    twin_thumbnails_ =
        std::make_unique<ThumbnailCache>(app_.registry->configuration().base_dir / "thumbnails");
  }
  return *twin_thumbnails_;
}

void TwinsPage::show() {
  app_.current_page = PageId::Twins;
  // The widgets are built anew on each visit. The chosen order and the thumbnail cache are members
  // and carry over; the search text is not, as its field is created empty.
  app_._clear_content();
  QVBoxLayout* column = app_._page_column(35, 30);

  // The title, and on its line the search and the order.
  auto* title_row = new QWidget;
  auto* title_line = new QHBoxLayout(title_row);
  title_line->setContentsMargins(0, 0, 0, 0);
  title_line->setSpacing(10);
  title_line->addWidget(make_label(QStringLiteral("My Twins"), 30, true));
  title_line->addStretch(1);
  twin_search_entry = new QLineEdit;
  twin_search_entry->setPlaceholderText(QStringLiteral("Search by name or Twin ID"));
  twin_search_entry->setClearButtonEnabled(true);
  twin_search_entry->setFixedWidth(260);
  twin_search_entry->setMinimumHeight(34);
  title_line->addWidget(twin_search_entry, 0, Qt::AlignVCenter);
  twins_order_menu = new QComboBox;
  twins_order_menu->addItems(kOrderNames);
  // Set before the change signal is connected further down, so restoring the order does not start
  // a listing while the page is half built.
  twins_order_menu->setCurrentIndex(twins_order);
  twins_order_menu->setMinimumHeight(34);
  title_line->addWidget(twins_order_menu, 0, Qt::AlignVCenter);
  pack(column, title_row, {}, Place::FillX);

  twin_count_label = make_label(QString(), 12);
  twin_count_label->setForegroundRole(QPalette::PlaceholderText);
  twin_count_label->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
  pack(column, twin_count_label, Pad::y(4, 0), Place::FillX);

  // The list, and beside it the preview of the selected Twin.
  auto* body = new QWidget;
  auto* body_line = new QHBoxLayout(body);
  body_line->setContentsMargins(0, 0, 0, 0);
  body_line->setSpacing(10);
  twin_list_frame = new QFrame;
  auto* list_box = new QVBoxLayout(twin_list_frame);
  list_box->setContentsMargins(0, 0, 0, 0);
  list_box->setSpacing(0);
  body_line->addWidget(twin_list_frame, 1);

  twin_preview = new QFrame;
  twin_preview->setObjectName(QStringLiteral("twin_preview"));
  twin_preview->setStyleSheet(
      QStringLiteral("QFrame#twin_preview { background: %1; border-radius: 8px; }")
          .arg(colours::kSurface));
  twin_preview->setFixedWidth(220);
  auto* preview_column = new QVBoxLayout(twin_preview);
  preview_column->setContentsMargins(10, 10, 10, 10);
  preview_column->setSpacing(6);
  preview_column->addWidget(new PreviewPicture);
  // show_twin_preview() finds these labels by their object names and uses them without a null
  // check, so a name changed here must be changed there as well.
  const auto preview_label = [&](const char* name, int pixels, bool bold) {
    QLabel* label = make_label(QString(), pixels, bold);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    preview_column->addWidget(label);
    return label;
  };
  preview_label("preview_twin_id", 14, true)
      ->setText(QStringLiteral("Select a Twin to see it here."));
  preview_label("preview_source", 13, false);
  preview_label("preview_detail", 12, false)
      ->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
  auto* path = new ElidingLabel;
  path->setObjectName(QStringLiteral("preview_path"));
  path->setStyleSheet(QStringLiteral("color: %1;").arg(colours::kMutedText));
  preview_column->addWidget(path);
  QPushButton* open_folder = make_button(QStringLiteral("Open containing folder"));
  open_folder->setObjectName(QStringLiteral("open_folder"));
  // Stays disabled until a Twin with a file path is shown.
  open_folder->setEnabled(false);
  open_folder->setMinimumHeight(34);
  preview_column->addWidget(open_folder);
  preview_column->addStretch(1);
  connect(open_folder, &QPushButton::clicked, this, &TwinsPage::open_twin_folder);
  body_line->addWidget(twin_preview, 0);

  QWidget* holder = pack(column, body, Pad::y(25, 0), Place::FillX);
  // The body takes all the height left under the title and the count, so the list scrolls within
  // the page.
  holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  column->setStretchFactor(holder, 1);

  // Typing searches once the user pauses; Return searches at once.
  auto* pause = new QTimer(twin_search_entry);
  // Each change of the text starts the 200 ms again: three letters typed 100 ms apart cause one
  // search, 200 ms after the last. The timer belongs to the search field and goes with it, so it
  // cannot fire for a page already cleared.
  pause->setSingleShot(true);
  pause->setInterval(200);
  connect(pause, &QTimer::timeout, this, &TwinsPage::populate_list);
  connect(twin_search_entry, &QLineEdit::textChanged, pause, qOverload<>(&QTimer::start));
  connect(twin_search_entry, &QLineEdit::returnPressed, this, [this, pause] {
    // Otherwise the pending timer would run the same search a second time.
    pause->stop();
    populate_list();
  });
  connect(twins_order_menu, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Qt reports -1 when a combo box has no current entry; that is kept as 0, newest first.
    twins_order = std::max(0, index);
    populate_list();
  });
  // The cache outlives the widgets, so the connection is tied to the preview frame and ends with
  // it. Tied to the page object, one more would pile up on each visit. Only the selected Twin's
  // picture refreshes the preview; it is matched by ID, as the signal carries no row.
  connect(&thumbnails(), &ThumbnailCache::ready, twin_preview, [this](const QString& twin_id) {
    TwinListView* view = twin_list_view();
    if (view != nullptr && view->currentIndex().isValid() &&
        view->twin_model()->row(view->currentIndex().row()).twin_id == twin_id) {
      show_twin_preview(view->currentIndex().row());
    }
  });
  // Comes last because it fills the list frame, the count label and the preview, all of which must
  // exist by now.
  populate_list();
}

void TwinsPage::populate_list() {
  if (!twin_list_frame) return;
  // The old list or notice is deleted at once, not later. The loop after it removes what the
  // layout still holds, such as the stretch under a notice.
  const auto old = twin_list_frame->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (QWidget* widget : old) delete widget;
  auto* list_box = qobject_cast<QVBoxLayout*>(twin_list_frame->layout());
  while (QLayoutItem* item = list_box->takeAt(0)) delete item;
  // The old selection went with the old list, so the preview is cleared before the new rows
  // arrive.
  show_twin_preview(-1);

  const auto notice = [&](const QString& text, int pixels) {
    QLabel* label = make_label(text, pixels);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    pack(list_box, label, Pad::y(30, 30), Place::FillX);
    list_box->addStretch(1);
  };
  // Spaces around the text are dropped, so a search of spaces alone lists everything.
  const QString filter = twin_search_entry ? twin_search_entry->text().trimmed() : QString();
  const auto count_text = [&](const QString& text) {
    if (twin_count_label) twin_count_label->setText(text);
  };

  // Only the order of the rows is read now; the rows themselves as they are shown.
  std::vector<Registry::ListingKey> keys;
  try {
    keys = app_.registry->listing_keys(listing_order(twins_order), filter.toStdString());
  } catch (...) {
    // The count of the previous listing is cleared, or it would stand above the error as if it
    // still held.
    count_text(QString());
    notice(QStringLiteral("Unable to load Twins:\n") + app_.error_message(std::current_exception()),
           13);
    return;
  }
  if (keys.empty()) {
    count_text(QString());
    // An empty registry and a search without a match both give no keys; the filter tells which
    // message is true.
    notice(filter.isEmpty() ? QStringLiteral("No Twins created yet.")
                            : QStringLiteral("No Twins match \u201C") + filter +
                                  QStringLiteral("\u201D."),
           16);
    return;
  }
  // English grouping whatever the system's locale, to go with the English words around it: 1234
  // becomes "1,234 Twins".
  const QString number = QLocale(QLocale::English).toString(static_cast<qlonglong>(keys.size()));
  const QString noun = keys.size() == 1 ? QStringLiteral(" Twin") : QStringLiteral(" Twins");
  count_text(filter.isEmpty() ? number + noun
                              : number + noun + QStringLiteral(" matching \u201C") + filter +
                                    QStringLiteral("\u201D"));

  auto* view = new TwinListView;
  // The count text is built above because the keys are moved away here and must not be read
  // afterwards. The view gets a plain pointer to the cache, which stays the page's.
  view->set_rows(app_.registry, std::move(keys), &thumbnails());
  list_box->addWidget(view);
  // Queued: both actions rebuild the content area, this list included.
  connect(
      view, &TwinListView::verify_requested, this,
      [this](const QString& path, const QString& twin_id) {
        app_.verify().verify_asset_file(to_path(path), twin_id.toStdString());
      },
      Qt::QueuedConnection);
  connect(
      view, &TwinListView::monitor_requested, this,
      [this](const QString& twin_id) { app_.web_search().select_twin(twin_id.toStdString()); },
      Qt::QueuedConnection);
  // A direct connection is enough here: showing the preview does not rebuild the list that sends
  // the signal.
  connect(view, &TwinListView::row_selected, this, &TwinsPage::show_twin_preview);
}

void TwinsPage::show_twin_preview(int row) {
  if (!twin_preview) return;
  auto* picture = twin_preview->findChild<PreviewPicture*>();
  auto* id_label = twin_preview->findChild<QLabel*>(QStringLiteral("preview_twin_id"));
  auto* source = twin_preview->findChild<QLabel*>(QStringLiteral("preview_source"));
  auto* detail = twin_preview->findChild<QLabel*>(QStringLiteral("preview_detail"));
  auto* path = twin_preview->findChild<ElidingLabel*>(QStringLiteral("preview_path"));
  auto* open_folder = twin_preview->findChild<QPushButton*>(QStringLiteral("open_folder"));
  TwinListView* view = twin_list_view();
  // The order of these tests matters: the row is proved to be in range before row() is called. The
  // last test catches rows without a real Twin behind them, a missing record or a page that could
  // not be read.
  if (row < 0 || view == nullptr || row >= view->model()->rowCount() ||
      view->twin_model()->row(row).twin_id.isEmpty()) {
    picture->show_image(QImage(), QString(), false);
    id_label->setText(QStringLiteral("Select a Twin to see it here."));
    source->clear();
    detail->clear();
    path->clear();
    open_folder->setEnabled(false);
    return;
  }
  // A reference into the model's page, good as long as that page is kept; no other row is asked
  // for while it is in use.
  const TwinRow& twin = view->twin_model()->row(row);
  // The kept file is larger than the list's copy; it exists once the list made it.
  ThumbnailCache::State state = ThumbnailCache::State::Waiting;
  QImage image;
  const std::filesystem::path kept = thumbnails().file_for(twin.twin_id);
  std::error_code ec;
  // A video goes straight to the cache, which gives the type's placeholder if there is no picture.
  // The error code keeps a file system failure from throwing; it then counts as no kept file.
  if (twin.media_type != QLatin1String("video") && !kept.empty() &&
      std::filesystem::is_regular_file(kept, ec)) {
    image = QImage(path_text(kept));
  }
  // This also covers a kept file that exists but cannot be loaded. If the picture is still being
  // made, the cache's ready signal calls this method again through the connection made in show().
  if (image.isNull()) image = thumbnails().get(twin.twin_id, twin.twin_path, twin.media_type, &state);
  // After a kept file was loaded the state still says Waiting, which has no effect, because the
  // picture widget looks at it only when the image is null.
  picture->show_image(image, twin.media_type, state == ThumbnailCache::State::Waiting);
  id_label->setText(twin.twin_id);
  source->setText(twin.source_text);
  QStringList words;
  // The full date and time are shown here, while the list row cuts the same text to its first ten
  // characters.
  if (!twin.created_text.isEmpty()) words << twin.created_text;
  words << media_words(twin.media_type) << twin.state;
  detail->setText(words.join(QStringLiteral(" \u00B7 ")));
  path->setText(twin.twin_path);
  open_folder->setEnabled(!twin.twin_path.isEmpty());
}

void TwinsPage::open_twin_folder() {
  TwinListView* view = twin_list_view();
  // With no list or no current row there is nothing to open, and the click is ignored without a
  // message.
  if (view == nullptr || !view->currentIndex().isValid()) return;
  const TwinRow& twin = view->twin_model()->row(view->currentIndex().row());
  // Only the folder part is used: "/data/twins/a.png" gives "/data/twins". A path without a folder
  // gives an empty one, which is reported below as not found.
  const std::filesystem::path folder = to_path(twin.twin_path).parent_path();
  std::error_code ec;
  // The file itself need not exist any more, only its folder. With the error code, a folder that
  // cannot be examined is reported as not found instead of throwing.
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
    app_.dialogs().error(&app_, QStringLiteral("Open Folder"),
                    QStringLiteral("Folder not found:\n") + path_text(folder));
    return;
  }
  // fromLocalFile() builds a proper file URL, so spaces or a "#" in a folder name are not misread
  // as parts of the URL. A false result means the folder exists but could not be opened, hence the
  // different message.
  if (!app_.dialogs().open_url(&app_, QUrl::fromLocalFile(path_text(folder)))) {
    app_.dialogs().error(&app_, QStringLiteral("Open Folder"),
                    QStringLiteral("The folder could not be opened:\n") + path_text(folder));
  }
}

}  // namespace lumitra::gui
