#pragma once
// The Protect page: choose a file, enter the signing-key password, make and register a Twin.
// One file is protected on a worker thread (task) while the page shows a busy bar; two or more
// files chosen at once (or a folder's images and videos, or files dropped on the page) are a
// batch, protected on a worker of its own and shown in the batch panel. Both workers are owned
// by the page and joined before the registry closes.

#include <QPointer>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/page.hpp"
#include "gui/window_task.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace lumitra {
class CloudClient;
}

namespace lumitra::gui {

class ElidingLabel;
class ProtectBatch;

class ProtectPage : public Page {
  Q_OBJECT

 public:
  explicit ProtectPage(LumitraApp& app);
  ~ProtectPage() override;

  // ---- What the user chose, kept across visits ----
  std::optional<std::filesystem::path> protect_source;  // one file
  // Two or more files chosen at once (or a folder's media files); empty otherwise.
  std::vector<std::filesystem::path> protect_batch_sources;

  // ---- Widgets (null while the page is not on view) ----
  QPointer<ElidingLabel> protect_file_label;
  QPointer<QLineEdit> password_entry;
  QPointer<ElidingLabel> protect_status;
  QPointer<QWidget> protect_busy;        // "Protecting …" with a busy bar, while one runs
  QPointer<QWidget> protect_next_steps;  // "Show in My Twins", "Verify a copy" after success
  QPointer<QLabel> protect_preview;
  QPointer<QLabel> protect_details;
  QPointer<QPushButton> protect_button;
  QPointer<QWidget> protect_result_area;  // holds a batch's panel, or nothing
  QPointer<QWidget> batch_panel;

  // ---- Workers ----
  QPointer<WindowTask> protect_task;          // the single protection running, if any
  QPointer<WindowTask> preview_task;  // reads the chosen file's size, dimensions and preview
  // The batch running, or the last one run (its results stay on the page).
  std::unique_ptr<ProtectBatch> protect_batch;

  // Builds the page into the window's content area.
  void show();
  void select_image();
  void select_folder();
  // "SELECT & PROTECT": one file on a worker, or the batch chosen.
  void protect_image();
  void cancel_batch();
  // What the user chose or dropped: one file is the source, several (or a folder's media
  // files) a batch.
  void set_sources(const std::vector<std::filesystem::path>& chosen);

  bool batch_in_progress() const;
  bool single_protection_in_progress() const;
  // Before the registry closes with the window: no new file starts, the ones begun finish.
  void finish_before_close();

 private:
  void start_single_protection(std::shared_ptr<CloudClient> client, std::string password,
                               bool confirmed);
  void start_batch(const std::string& password);
  void batch_ended();
  void build_batch_panel(QVBoxLayout* column);
  void update_batch_panel();
  void show_busy();
  // A new choice: the previous result and a finished batch's panel leave the page.
  void clear_result();
  void load_preview();
  void show_protected_in_twins();
  void verify_a_copy();

  bool preview_again_ = false;  // the choice changed while its preview was being read
};

}  // namespace lumitra::gui
