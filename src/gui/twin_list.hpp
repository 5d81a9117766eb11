#pragma once
// The list of the My Twins page, as a photo manager shows it: per Twin a thumbnail, the Twin
// ID, the source name, the date, the media type and whether it is registered, with two
// buttons, "Verify" and "Monitor". The model knows only the order of the rows (one small key
// each) and reads the rows themselves from the registry a page at a time as they are painted,
// so 100,000 Twins open as fast as 100.

#include <QAbstractListModel>
#include <QListView>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/registry/registry.hpp"

namespace lumitra::gui {

class ThumbnailCache;

struct TwinRow {
  QString twin_id;
  QString source_text;  // the source name, with the legacy suffix for legacy records
  QString twin_path;
  QString created_text;  // the protection time in local time, or "" when unknown
  QString media_type;    // "image", "video" or "unknown"
  QString state;         // "Registered", "Pending" (no receipt yet) or "Legacy"
};

// The words of a row: date, media type and state, as the row and the preview show them.
QString created_text(const std::string& created_utc);
QString media_words(const QString& media_type);

class TwinListModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { SourceRole = Qt::UserRole + 1, PathRole, DetailRole, StateRole, MediaRole };
  // Rows per read from the registry.
  static constexpr int kPageRows = 64;
  // `keys` gives the rows and their order; `thumbnails` may be null (placeholders only).
  TwinListModel(std::shared_ptr<Registry> registry, std::vector<Registry::ListingKey> keys,
                ThumbnailCache* thumbnails, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // The row, read with its page when it is not at hand. A registry that fails (or a row gone
  // since the list was made) gives a row that says so.
  const TwinRow& row(int index) const;
  // Pages read from the registry so far (benchmarks and tests).
  int pages_read() const { return pages_read_; }

 private:
  const std::vector<TwinRow>& page(int number) const;

  std::shared_ptr<Registry> registry_;
  std::vector<Registry::ListingKey> keys_;
  ThumbnailCache* thumbnails_;
  // The pages read, the oldest dropped first beyond a few screens' worth.
  mutable std::unordered_map<int, std::vector<TwinRow>> pages_;
  mutable std::deque<int> page_order_;
  mutable int pages_read_ = 0;
};

// A Twin's picture fitted and centred in `box`; the placeholder painted where there is none:
// "…" while it is being made, a play sign for a video, "?" for a file that cannot be shown.
void paint_thumbnail(QPainter* painter, const QRect& box, const QImage& image);
void paint_thumbnail_placeholder(QPainter* painter, const QRect& box, const QString& media_type,
                                 bool waiting);

// The parts of one painted row, from an item's rectangle.
struct TwinRowGeometry {
  QRect frame;      // the row's rounded frame
  QRect thumbnail;  // the picture, or its placeholder
  QRect twin_id;    // Twin ID text
  QRect source;     // source name text (shortened with an ellipsis when it does not fit)
  QRect detail;     // date, media type and state
  QRect verify;   // "Verify" button
  QRect monitor;  // "Monitor" button
  static TwinRowGeometry of(const QRect& item, int twin_id_width);
};

class TwinRowDelegate final : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit TwinRowDelegate(QObject* parent = nullptr);
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // Row height: the thumbnail, or the three lines of text, inside the row's padding.
  static int row_height();

  // The button under the mouse and the one held down, for hover and pressed looks.
  enum class Part { None, Verify, Monitor };
  QPersistentModelIndex hover_index;
  Part hover_part = Part::None;
  QPersistentModelIndex pressed_index;
  Part pressed_part = Part::None;
  ThumbnailCache* thumbnails = nullptr;  // not owned; null: placeholders only
};

class TwinListView final : public QListView {
  Q_OBJECT
 public:
  explicit TwinListView(QWidget* parent = nullptr);
  // The view owns its model. Thumbnails come from `thumbnails` (may be null); a row's
  // picture is asked for when the row is painted, and painted when it arrives.
  void set_rows(std::shared_ptr<Registry> registry, std::vector<Registry::ListingKey> keys,
                ThumbnailCache* thumbnails);
  TwinListModel* twin_model() const { return model_; }
  // Where row `row`'s buttons are, in viewport coordinates (for tests and keyboard users).
  QRect verify_button_rect(int row) const;
  QRect monitor_button_rect(int row) const;

 signals:
  // Emitted while the view handles the click: connect with Qt::QueuedConnection when the
  // receiver may destroy the view (rebuilding the page does).
  void verify_requested(const QString& twin_path, const QString& twin_id);
  void monitor_requested(const QString& twin_id);
  // The selected row changed (-1: none).
  void row_selected(int row);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  TwinRowDelegate::Part part_at(const QPoint& pos, QModelIndex* index) const;
  void set_hover(const QModelIndex& index, TwinRowDelegate::Part part);
  void request(int row, TwinRowDelegate::Part part);

  TwinListModel* model_ = nullptr;
  TwinRowDelegate* delegate_ = nullptr;
};

}  // namespace lumitra::gui
