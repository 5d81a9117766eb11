#pragma once
// Small building blocks of the pages: widgets stacked in a column with padding around each,
// labels at a pixel size, a label that shortens long paths instead of widening the window,
// and the busy cursor shown while an action blocks the window.

#include <QLabel>
#include <QString>
#include <filesystem>

class QAbstractButton;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace lumitra::gui {

// Space around one widget, in pixels.
struct Pad {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  static Pad all(int p) { return {p, p, p, p}; }
  static Pad xy(int x, int y) { return {x, x, y, y}; }
  static Pad y(int top, int bottom) { return {0, 0, top, bottom}; }
};

// Where a packed widget sits across its column.
enum class Place { Left, Center, FillX };

// Appends `widget` to `column` inside a holder that carries its padding, so that hiding the
// holder removes the widget's space with it. FillX stretches the widget to the column's width;
// otherwise it keeps its own width, at the left or centred. The vertical padding gives way
// first when the column is short of room. Returns the holder.
QWidget* pack(QVBoxLayout* column, QWidget* widget, Pad pad, Place place = Place::Left);

// A plain-text label (never read as markup) at a pixel size.
QLabel* make_label(const QString& text, int pixels = 13, bool bold = false);

// A push button showing `text` as it stands (an "&" is not a keyboard mnemonic).
QPushButton* make_button(const QString& text);
// The text a button shows, for comparisons with the texts of the layout.
QString shown_text(const QAbstractButton* button);

// Paths as the user sees them and back, in the file system's encoding.
QString path_text(const std::filesystem::path& path);
std::filesystem::path to_path(const QString& text);

// A label for file paths and texts that hold them: a line that does not fit is shortened in
// its middle with an ellipsis when drawn (text() keeps the whole text, shown as a tool tip),
// so a long path never widens the window. "Copy" in its context menu copies the whole text.
class ElidingLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidingLabel(const QString& text = QString(), QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;
  // True when some line is drawn shortened at the current width.
  bool is_elided() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;
};

// Shows the busy cursor over the whole application for its lifetime.
class BusyCursor {
 public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace lumitra::gui
