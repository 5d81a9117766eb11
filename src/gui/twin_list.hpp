#pragma once
// The list of the My Twins page: one model row per registered Twin, painted by a delegate with
// its Twin ID, its source name and two buttons, "Verify" and "Monitor". Tens of thousands of
// Twins cost one list of texts, not tens of thousands of widgets.

#include <QAbstractListModel>
#include <QListView>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>
#include <vector>

namespace lumitra::gui {

struct TwinRow {
  QString twin_id;
  QString source_text;  // the source name, with the legacy suffix for legacy records
  QString twin_path;
};

class TwinListModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { SourceRole = Qt::UserRole + 1, PathRole };
  explicit TwinListModel(std::vector<TwinRow> rows, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  const TwinRow& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }

 private:
  std::vector<TwinRow> rows_;
};

// The parts of one painted row, from an item's rectangle.
struct TwinRowGeometry {
  QRect frame;    // the row's rounded frame
  QRect twin_id;  // Twin ID text
  QRect source;   // source name text (shortened with an ellipsis when it does not fit)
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
  // Row height: the Twin ID's line with its padding, inside the row's own padding.
  static int row_height();

  // The button under the mouse and the one held down, for hover and pressed looks.
  enum class Part { None, Verify, Monitor };
  QPersistentModelIndex hover_index;
  Part hover_part = Part::None;
  QPersistentModelIndex pressed_index;
  Part pressed_part = Part::None;
};

class TwinListView final : public QListView {
  Q_OBJECT
 public:
  explicit TwinListView(QWidget* parent = nullptr);
  // Takes the rows; the view owns its model.
  void set_rows(std::vector<TwinRow> rows);
  TwinListModel* twin_model() const { return model_; }
  // Where row `row`'s buttons are, in viewport coordinates (for tests and keyboard users).
  QRect verify_button_rect(int row) const;
  QRect monitor_button_rect(int row) const;

 signals:
  // Emitted while the view handles the click: connect with Qt::QueuedConnection when the
  // receiver may destroy the view (rebuilding the page does).
  void verify_requested(const QString& twin_path, const QString& twin_id);
  void monitor_requested(const QString& twin_id);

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
