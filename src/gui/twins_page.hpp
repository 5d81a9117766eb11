#pragma once
// The My Twins page: every Twin in a list that draws only the rows on view, a search over all
// of them by name or ID, the order (kept across visits), the count, and a preview of the row
// selected with "Open containing folder". Thumbnails live as long as the window.

#include <QPointer>
#include <memory>

#include "gui/page.hpp"

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QWidget;

namespace lumitra::gui {

class ThumbnailCache;
class TwinListView;

class TwinsPage : public Page {
  Q_OBJECT

 public:
  explicit TwinsPage(LumitraApp& app);
  ~TwinsPage() override;

  // ---- Widgets (null while the page is not on view) ----
  QPointer<QFrame> twin_list_frame;
  QPointer<QLineEdit> twin_search_entry;
  QPointer<QComboBox> twins_order_menu;  // an index of it is the order
  QPointer<QLabel> twin_count_label;
  QPointer<QWidget> twin_preview;
  int twins_order = 0;  // kept across visits

  // Builds the page into the window's content area.
  void show();
  // Lists the Twins again (the search, the order or the registry changed); nothing while the
  // page is not on view.
  void populate_list();
  ThumbnailCache& thumbnails();
  // Opens the folder that holds the selected row's Twin file in the file manager.
  void open_twin_folder();
  // The list view, or null when the page is not on view.
  TwinListView* twin_list_view() const;

 private:
  void show_twin_preview(int row);

  std::unique_ptr<ThumbnailCache> twin_thumbnails_;
};

}  // namespace lumitra::gui
