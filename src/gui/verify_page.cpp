// The Verify page: choose any file and check it against the registered Twins.

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/cloud.hpp"
#include "core/errors.hpp"
#include "core/evidence_bundle.hpp"
#include "core/manifest.hpp"
#include "core/registry.hpp"
#include "gui/evidence_view.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/widgets.hpp"

namespace lumitra::gui {
namespace {

// The verdict record as shown: indented by 2, members in the record's order, non-ASCII kept.
// A text the record cannot carry as UTF-8 (an unpaired surrogate) is escaped instead of
// losing the whole record.
QString record_text(const Json& record) {
  try {
    return QString::fromStdString(write_json(record, JsonFormat::pretty()));
  } catch (const InvalidInput&) {
    JsonFormat escaped = JsonFormat::pretty();
    escaped.ensure_ascii = true;
    return QString::fromStdString(write_json(record, escaped));
  }
}

}  // namespace

void LumitraApp::show_verify_page() {
  current_page = "verify";
  _clear_content();
  QVBoxLayout* column = _page_column(35, 30);

  pack(column, make_label(QStringLiteral("Verify Twin"), 30, true), {});
  QLabel* intro = make_label(QStringLiteral("Check Twin identity, authenticity and integrity."));
  intro->setWordWrap(true);
  intro->setMaximumWidth(830);
  pack(column, intro, Pad::y(5, 25), Place::FillX);

  verify_label = new ElidingLabel(verify_file ? path_text(*verify_file)
                                              : QStringLiteral("No file selected"));
  pack(column, verify_label, Pad::all(10), Place::FillX);

  QPushButton* select = make_button(QStringLiteral("Select Twin"));
  select->setFixedWidth(180);
  pack(column, select, Pad::all(10));
  connect(select, &QPushButton::clicked, this, &LumitraApp::select_verify_file);

  QPushButton* verify = make_button(QStringLiteral("VERIFY"));
  verify->setFixedSize(180, 42);
  pack(column, verify, Pad::all(10));
  connect(verify, &QPushButton::clicked, this, &LumitraApp::verify_selected_file);

  verify_output = new QPlainTextEdit;
  verify_output->setReadOnly(true);
  verify_output->setTabChangesFocus(true);
  // Long digests and paths scroll sideways instead of breaking the record's indentation.
  verify_output->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(13);
  verify_output->setFont(mono);
  // Asks for 400 pixels and takes what is left; at the smallest window it gives way.
  verify_output->setMinimumHeight(120);
  verify_output->setMinimumWidth(240);

  // The record and, beside it, the pictures that show its evidence.
  last_verify_evidence.reset();
  verify_evidence = new EvidenceView;
  verify_evidence->setMinimumWidth(300);
  connect(verify_evidence->export_button, &QPushButton::clicked, this,
          &LumitraApp::export_verify_evidence);
  auto* results = new QWidget;
  auto* row = new QHBoxLayout(results);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  row->addWidget(verify_output, 2);
  row->addWidget(verify_evidence, 3);
  QWidget* holder = pack(column, results, Pad::all(20), Place::FillX);
  holder->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  column->setStretchFactor(holder, 1);

  verify_limits_label = make_label(evidence_limits_text(), 12);
  verify_limits_label->setWordWrap(true);
  verify_limits_label->setStyleSheet(QStringLiteral("color: #AEB6C2;"));
  pack(column, verify_limits_label, Pad::xy(20, 0), Place::FillX);
}

void LumitraApp::select_verify_file() {
  const auto chosen = dialogs().open_file(this, QStringLiteral("Select Twin"), media_filters());
  if (!chosen) return;
  verify_file = to_path(*chosen);
  if (verify_label) verify_label->setText(*chosen);
}

void LumitraApp::verify_selected_file() {
  if (!verify_file) {
    dialogs().warning(this, QStringLiteral("Select File"),
                      QStringLiteral("Please select a Twin first."));
    return;
  }
  try {
    std::shared_ptr<CloudClient> client = _require_cloud();
    Json record;
    {
      BusyCursor busy;
      record = backend_.verify_asset(*verify_file, *registry, client.get());
    }
    const QString text = record_text(record);
    if (verify_output) verify_output->setPlainText(text);
    // The pictures are added beside the verdict; failing to make them never hides it.
    last_verify_evidence.reset();
    QString failure;
    try {
      BusyCursor busy;
      last_verify_evidence = std::make_shared<VerifyEvidence>(
          gather_verify_evidence(*verify_file, record, text.toStdString(), *registry));
    } catch (...) {
      failure = error_message(std::current_exception());
    }
    if (verify_evidence) {
      verify_evidence->show_evidence(last_verify_evidence.get());
      if (!failure.isEmpty()) {
        verify_evidence->twin_message->setText(QStringLiteral("The pictures could not be made: ") +
                                               failure);
      }
    }
  } catch (...) {
    dialogs().error(this, QStringLiteral("Verification Error"),
                    error_message(std::current_exception()));
  }
  _refresh_account_status();
}

void LumitraApp::export_verify_evidence() {
  const std::shared_ptr<VerifyEvidence> ev = last_verify_evidence;
  if (!ev || ev->twin_id.empty()) {
    dialogs().warning(this, QStringLiteral("Export Evidence"),
                      QStringLiteral("Verify a file against a Twin first."));
    return;
  }
  std::filesystem::path suggested = ev->file_path;
  suggested.replace_filename(ev->file_path.stem().string() + "-evidence.zip");
  const auto chosen =
      dialogs().save_file(this, QStringLiteral("Export Evidence"), path_text(suggested),
                          {QStringLiteral("ZIP archives"), QStringLiteral("*.zip")});
  if (!chosen) return;
  try {
    BusyCursor busy;
    // The one bundle the command line writes too.
    evidence::write_evidence_bundle(
        evidence::collect_evidence_bundle(ev->file_path, ev->record, ev->verdict_text, *registry),
        to_path(*chosen));
  } catch (...) {
    dialogs().error(this, QStringLiteral("Export Failed"), error_message(std::current_exception()));
    return;
  }
  dialogs().information(this, QStringLiteral("Evidence Exported"),
                        QStringLiteral("Evidence bundle saved:\n") + *chosen);
}

}  // namespace lumitra::gui
