#pragma once
// The Verify page: choose any file and check it against the registered Twins. The verification
// runs on a worker (verify_task) while the page shows that it works; the verdict then appears in
// plain words, with the evidence pictures under it and the verdict record as the detail.

#include <QPointer>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/page.hpp"

class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QWidget;

namespace lumitra::gui {

class ElidingLabel;
class EvidenceView;
class VerdictCard;
class VerifyTask;
struct VerifyEvidence;

class VerifyPage : public Page {
  Q_OBJECT

 public:
  explicit VerifyPage(LumitraApp& app);
  ~VerifyPage() override;

  // The file chosen for verification, kept across visits.
  std::optional<std::filesystem::path> file;

  // ---- Widgets (null while the page is not on view) ----
  QPointer<ElidingLabel> file_label;
  QPointer<QPlainTextEdit> output;  // the verdict record
  QPointer<VerdictCard> verdict_card;
  // The evidence shown beside the verdict; the verdict record and its text are unchanged by it.
  QPointer<EvidenceView> evidence;
  QPointer<QLabel> limits_label;
  QPointer<QWidget> busy_panel;
  QPointer<QScrollArea> scroll;
  // What the last verification left for the evidence view.
  std::shared_ptr<VerifyEvidence> last_evidence;

  // Builds the page into the window's content area.
  void show();
  void select_file();
  void verify_selected_file();
  // Shows the page with `path` chosen, after checking that it can be verified (a Twin's file
  // from My Twins: `twin_id` names it).
  void verify_asset_file(const std::filesystem::path& path,
                         const std::optional<std::string>& twin_id = std::nullopt);
  // "Export Evidence…": asks where to save and writes the evidence bundle of the last verdict.
  void export_evidence();
  void cancel_verification();

  // ---- The verification on its worker ----
  // One verification at a time is waited for; a cancelled one is no longer waited for but
  // still finishes (the verifier cannot be interrupted) and is joined when it ends or when the
  // window closes. Storage maintenance waits for all of them.
  // A verification is being waited for.
  bool verification_running() const;
  // Some verification, waited for or cancelled, still runs.
  bool verification_in_progress() const;
  // Before the registry closes with the window: every verification has ended.
  void finish_before_close();

 private:
  void verification_ended(VerifyTask* task);
  void show_result();
  void update_busy();
  void fit_pictures();

  std::unique_ptr<VerifyTask> task_;
  std::vector<std::unique_ptr<VerifyTask>> cancelled_;
  bool result_unseen_ = false;  // a verdict arrived while the page was not on view
};

}  // namespace lumitra::gui
