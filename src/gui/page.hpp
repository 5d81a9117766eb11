#pragma once
// What every page of the window shares: which page is on view, and the page's handle on the
// window that holds it (its content area, the shared state, the dialogs and the busy rules).

#include <QObject>
#include <string>

namespace lumitra::gui {

class LumitraApp;

// The pages of the content area; None only before the first page is built.
enum class PageId { None, Protect, Twins, Verify, WebSearch, Storage };

// The page's short name: "protect", "twins", "verify", "web_search", "storage"; "" for None.
std::string page_name(PageId page);

// A page: a plain object owned by the window, whose widgets live in the window's content area
// while the page is on view. Pages are rebuilt from scratch on every visit, so a widget field of
// a page that is not on view is null; code that may run then checks it first.
class Page : public QObject {
  Q_OBJECT

 public:
  explicit Page(LumitraApp& app) : app_(app) {}

 protected:
  LumitraApp& app_;
};

}  // namespace lumitra::gui
