// The Verify page's evidence against the development cloud service (in this process, over real
// sockets): a Twin registered there, then a tampered copy, an untouched re-encoding, an
// unrelated photo and a copy whose Twin file is gone, verified through the window; the pictures
// it shows, the difference toggle and the evidence bundle, checked with Debian's python3.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/evidence/evidence_diff.hpp"
#include "core/evidence/integrity.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/hashing.hpp"
#include "core/media/image.hpp"
#include "core/verification/asset_verifier.hpp"
#include "core/verification/evidence_bundle.hpp"
#include "core/verification/verdict_words.hpp"
#include "gui/evidence_view.hpp"
#include "gui/lumitra_app.hpp"
#include "gui/theme.hpp"
#include "gui/verdict_card.hpp"
#include "gui_support.hpp"
#include "support/dev_cloud.hpp"
#include "support/images.hpp"
#include "support/support.hpp"
#include "support/twins.hpp"

namespace lumitra::gui {
namespace {

namespace fs = std::filesystem;
using lumitra::test::TempDir;

constexpr int kPaste = 128;  // side of the pasted patch, Twin pixels
constexpr int kPasteX = 600;
constexpr int kPasteY = 320;

class GuiVerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    cloud_ = new test::DevCloud(tmp_->path() / "service");
    signed_in_ = new test::SignedInClient(cloud_->sign_up("ann@example.com"));
  }
  static void TearDownTestSuite() {
    delete signed_in_;
    delete cloud_;
    delete tmp_;
  }

  void SetUp() override {
    dir = tmp_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
    app = std::make_unique<LumitraApp>(
        config_for_data_dir(dir / "data", cloud_->url(), cloud_->key()), dialogs);
    app->account().cloud_client = std::shared_ptr<CloudClient>(signed_in_->client.get(), [](CloudClient*) {});
    app->account().cloud_email = "ann@example.com";
    app->resize(1200, 760);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    twin = test::make_image_twin(*signed_in_->client, *app->registry,
                                 test::photo_like(1024, 768, 41), key);
  }
  void TearDown() override { app.reset(); }

  // The configuration the window is opened with.
  Config window_config() const {
    return config_for_data_dir(dir / "data", cloud_->url(), cloud_->key());
  }

  // The window again over the same data directory, with `backend`.
  void reopen(Backend backend) {
    app.reset();
    app = std::make_unique<LumitraApp>(
        config_for_data_dir(dir / "data", cloud_->url(), cloud_->key()), dialogs,
        std::move(backend));
    app->account().cloud_client = std::shared_ptr<CloudClient>(signed_in_->client.get(), [](CloudClient*) {});
    app->account().cloud_email = "ann@example.com";
    app->resize(1200, 760);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  }

  // Writes `image` as a JPEG at quality `q` and verifies it through the page.
  fs::path verify_jpeg(const RgbImage& image, const std::string& name, int q = 90) {
    const fs::path file = dir / name;
    test::write_bytes(file, encode_jpeg(image, q));
    verify(file);
    return file;
  }
  void verify(const fs::path& file) {
    app->show_verify_page();
    dialogs->file_answers = {path_text(file)};
    click(app->content(), "Select Twin");
    click(app->content(), "VERIFY");
    wait_for_verification(*app);
  }
  Json shown_record() const {
    return parse_json(app->verify().output->toPlainText().toStdString());
  }
  RgbImage tampered() const {
    RgbImage edited = twin.twin;
    const RgbImage other = test::photo_like(400, 400, 77);
    for (int r = 0; r < kPaste; ++r) {
      std::copy_n(other.row(40 + r) + 3 * 40, 3 * kPaste, edited.row(kPasteY + r) + 3 * kPasteX);
    }
    return edited;
  }

  static TempDir* tmp_;
  static test::DevCloud* cloud_;
  static test::SignedInClient* signed_in_;

  fs::path dir;
  Ed25519KeyPair key = generate_ed25519_keypair();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<LumitraApp> app;
  test::MadeTwin twin;
};

TempDir* GuiVerifyTest::tmp_ = nullptr;
test::DevCloud* GuiVerifyTest::cloud_ = nullptr;
test::SignedInClient* GuiVerifyTest::signed_in_ = nullptr;

QRgb pixel_of(const RgbImage& image, int x, int y) {
  const std::uint8_t* p = image.row(y) + 3 * x;
  return qRgb(p[0], p[1], p[2]);
}

// The tamper map tints the centre of exactly the blocks the analysis names; the verdict record
// and its text are the verifier's own, unchanged; the paste is outlined at full resolution.
TEST_F(GuiVerifyTest, TamperMapTintsExactlyTheNamedBlocks) {
  const fs::path file = verify_jpeg(tampered(), "tampered.jpg");
  ASSERT_TRUE(dialogs->boxes().empty()) << dialogs->boxes().front();

  const Json direct = verify_asset(file, *app->registry, app->account().cloud_client.get());
  EXPECT_EQ(app->verify().output->toPlainText().toStdString(),
            write_json(direct, JsonFormat::pretty()));
  const Json& integrity = direct.at("integrity");
  ASSERT_EQ(integrity.at("status").as_string(), "TAMPERED");
  const JsonArray& blocks = integrity.at("changed_blocks").as_array();
  ASSERT_FALSE(blocks.empty());

  const QImage shown = app->verify().evidence->file_box->picture();
  const RgbImage plain = evidence::fit_for_display(decode_image(file));
  ASSERT_EQ(shown.width(), plain.width);
  ASSERT_EQ(shown.height(), plain.height);
  const auto& outline = app->verify().last_evidence->outline;
  ASSERT_EQ(outline.regions.size(), 1u);
  const PixelBox region = outline.regions[0];
  EXPECT_LE(region.left, kPasteX);
  EXPECT_LE(region.top, kPasteY);
  EXPECT_GE(region.right, kPasteX + kPaste);
  EXPECT_GE(region.bottom, kPasteY + kPaste);

  std::vector<bool> named(256, false);
  for (const Json& b : blocks) named[b.at("y").as_int64() / 8 * 16 + b.at("x").as_int64() / 8] = true;
  int tinted = 0;
  for (int by = 0; by < 16; ++by) {
    for (int bx = 0; bx < 16; ++bx) {
      // The centre of the block's cells, in shown pixels (the picture is the Twin's size).
      const int x = (bx * 8 + 4) * plain.width / 128;
      const int y = (by * 8 + 4) * plain.height / 128;
      const QRgb original = pixel_of(plain, x, y);
      const QRgb got = shown.pixel(x, y);
      const int line = std::max(2, plain.width / 300);
      const bool in_region = x >= region.left && x < region.right && y >= region.top &&
                             y < region.bottom;
      const bool on_outline = !in_region && x >= region.left - line &&
                              x < region.right + line && y >= region.top - line &&
                              y < region.bottom + line;
      if (on_outline) {
        EXPECT_EQ(got, qRgb(evidence::OUTLINE_RGB[0], evidence::OUTLINE_RGB[1],
                            evidence::OUTLINE_RGB[2]));
        if (named[by * 16 + bx]) ++tinted;  // under the outline, drawn after the tint
      } else if (named[by * 16 + bx]) {
        const auto blend = [](int v, int t) { return (v + t + 1) / 2; };  // 50 %, halves up
        EXPECT_NEAR(qRed(got), blend(qRed(original), evidence::TINT_RGB[0]), 1) << bx << "," << by;
        EXPECT_NEAR(qGreen(got), blend(qGreen(original), evidence::TINT_RGB[1]), 1);
        EXPECT_NEAR(qBlue(got), blend(qBlue(original), evidence::TINT_RGB[2]), 1);
        ++tinted;
      } else {
        EXPECT_EQ(got, original) << "untouched block " << bx << "," << by;
      }
    }
  }
  EXPECT_EQ(tinted, static_cast<int>(blocks.size()));
  // The outline is drawn just outside the region, in its own colour.
  EXPECT_EQ(shown.pixel(region.left - 1, (region.top + region.bottom) / 2),
            qRgb(evidence::OUTLINE_RGB[0], evidence::OUTLINE_RGB[1], evidence::OUTLINE_RGB[2]));
  const std::string legend = app->verify().evidence->legend->text().toStdString();
  EXPECT_NE(legend.find("integrity TAMPERED: " + std::to_string(blocks.size()) +
                        " of 256 blocks changed"),
            std::string::npos)
      << legend;
  EXPECT_NE(legend.find("1 region differs from the Twin beyond re-encoding"), std::string::npos);
  EXPECT_TRUE(app->verify().evidence->twin_box->isVisibleTo(app.get()));
  EXPECT_EQ(app->verify().evidence->twin_caption->text().toStdString(), "Twin " + twin.twin_id);
}

// The toggle swaps the tamper map for the brightened absolute difference and back.
TEST_F(GuiVerifyTest, DifferenceToggleShowsWhereThePixelsDiffer) {
  verify_jpeg(tampered(), "tampered.jpg");
  EvidenceView* view = app->verify().evidence;
  const QImage map = view->file_box->picture();
  view->difference_toggle->click();
  const QImage diff = view->file_box->picture();
  ASSERT_EQ(diff.size(), map.size());
  const QRgb inside = diff.pixel(kPasteX + kPaste / 2, kPasteY + kPaste / 2);
  const QRgb outside = diff.pixel(100, 100);
  EXPECT_GT(qRed(inside) + qGreen(inside) + qBlue(inside), 60);
  EXPECT_LT(qRed(outside) + qGreen(outside) + qBlue(outside), 60);
  EXPECT_EQ(view->file_caption->text().toStdString(),
            "Difference \u00D74");
  EXPECT_EQ(view->legend->text().toStdString().rfind("Bright where the file differs", 0), 0u);
  view->difference_toggle->click();
  EXPECT_EQ(view->file_box->picture(), map);
  EXPECT_EQ(view->file_caption->text().toStdString(), "This file");
  EXPECT_NE(view->legend->text().toStdString().find("integrity TAMPERED"), std::string::npos);
}

// An untouched re-encoding is not outlined; an unrelated photo shows both pictures but no
// analysis; a Twin file that is gone is said in place of its picture.
TEST_F(GuiVerifyTest, CleanCopyUnrelatedPhotoAndMissingTwin) {
  verify_jpeg(twin.twin, "copy.jpg");
  EXPECT_EQ(shown_record().at("status").as_string(), "WATERMARK_IDENTITY_CORROBORATED");
  EXPECT_TRUE(app->verify().last_evidence->outline.compared);
  EXPECT_TRUE(app->verify().last_evidence->outline.regions.empty());
  EXPECT_NE(app->verify().evidence->legend->text().toStdString().find(
                "No region differs from the Twin beyond re-encoding."),
            std::string::npos);

  verify_jpeg(test::photo_like(800, 600, 999), "unrelated.jpg");
  EXPECT_EQ(shown_record().at("integrity"), Json(nullptr));
  EXPECT_EQ(shown_record().at("status").as_string(), "INCONCLUSIVE");
  EXPECT_EQ(app->verify().verdict_card->headline->text().toStdString(), "Not one of yours");
  EXPECT_NE(app->verify().evidence->legend->text().toStdString().find("Nothing is marked"),
            std::string::npos);
  EXPECT_FALSE(app->verify().evidence->export_button->isEnabled());

  fs::remove(twin.twin_path);
  verify_jpeg(twin.twin, "copy-after.jpg");
  EXPECT_EQ(shown_record().at("twin_id").as_string(), twin.twin_id);
  EvidenceView* view = app->verify().evidence;
  EXPECT_FALSE(view->twin_box->isVisibleTo(app.get()));
  EXPECT_TRUE(view->twin_message->isVisibleTo(app.get()));
  EXPECT_EQ(view->twin_message->text().toStdString(),
            "The Twin file is not on this computer (it was moved or deleted, or its record was "
            "restored without the media), so it cannot be shown or compared pixel by pixel. The "
            "verdict rests on the signed records.");
  EXPECT_FALSE(view->difference_toggle->isEnabled());
  EXPECT_TRUE(view->export_button->isEnabled());

  // Records restored from the service on another computer come without their media.
  const fs::path copy = dir / "copy-after.jpg";
  app = std::make_unique<LumitraApp>(
      config_for_data_dir(dir / "restored", cloud_->url(), cloud_->key()), dialogs);
  app->account().cloud_client = std::shared_ptr<CloudClient>(signed_in_->client.get(), [](CloudClient*) {});
  ASSERT_GE(app->registry->restore_from_cloud(*signed_in_->client), 1);
  verify(copy);
  ASSERT_TRUE(app->verify().last_evidence);
  EXPECT_TRUE(app->verify().last_evidence->twin_missing);
  EXPECT_TRUE(app->verify().evidence->twin_message->isVisibleTo(app.get()));
  EXPECT_NE(app->verify().evidence->twin_message->text().toStdString().find(
                "restored without the media"),
            std::string::npos);
  // The page's note on limits is there whatever was verified.
  EXPECT_TRUE(app->verify().limits_label->isVisibleTo(app.get()));
  EXPECT_NE(app->verify().limits_label->text().toStdString().find("quality 90"), std::string::npos);
}

// The bundle holds what it says, nothing secret, and its two signature checks run with
// python3 and `cryptography` alone: valid as exported, failing after one flipped byte.
TEST_F(GuiVerifyTest, EvidenceBundleChecksOutWithPythonAlone) {
  const fs::path file = verify_jpeg(tampered(), "tampered.jpg");
  const fs::path zip = dir / "bundle.zip";
  dialogs->save_answers = {path_text(zip)};
  click(app->content(), "Export Evidence\u2026");
  ASSERT_EQ(dialogs->boxes(),
            std::vector<std::string>{"information|Evidence Exported|Evidence bundle saved:\n" +
                                     zip.string()});
  const auto save = std::find_if(dialogs->shown.begin(), dialogs->shown.end(),
                                 [](const Shown& s) { return s.kind == "save"; });
  ASSERT_NE(save, dialogs->shown.end());
  EXPECT_EQ(save->title, "Export Evidence");
  EXPECT_EQ(save->text, (dir / "tampered-evidence.zip").string());

  const fs::path out = dir / "unpacked";
  const auto unpacked = test::run_python_code(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(' '.join(z.namelist()))\n"
      "z.extractall(sys.argv[2])\n",
      {zip.string(), out.string()});
  ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
  EXPECT_EQ(unpacked.out,
            "README.txt verified_file.json verdict.json manifest.json receipt.json "
            "server_public_key.txt tamper_map.png full_resolution_comparison.json "
            "difference.png check_signatures.py\n");

  const Json file_facts = parse_json(test::read_file(out / "verified_file.json"));
  EXPECT_EQ(file_facts.at("name").as_string(), "tampered.jpg");
  EXPECT_EQ(file_facts.at("sha256").as_string(), sha256_file(file));
  EXPECT_EQ(test::read_file(out / "verdict.json"), app->verify().output->toPlainText().toStdString());
  EXPECT_EQ(test::read_file(out / "manifest.json"), test::read_file(twin.manifest_path));
  EXPECT_EQ(parse_json(test::read_file(out / "receipt.json")), twin.receipt);
  EXPECT_EQ(test::read_file(out / "server_public_key.txt"), cloud_->key() + "\n");
  const RgbImage map = decode_image(out / "tamper_map.png");
  const QImage shown = app->verify().evidence->file_box->picture();
  ASSERT_EQ(map.width, shown.width());
  EXPECT_EQ(pixel_of(map, kPasteX, kPasteY), shown.pixel(kPasteX, kPasteY));

  // Nothing secret: neither the signing key nor the session token, in any member.
  const std::string token = app->account().cloud_client->token();
  const std::string seed = b64e(private_key_bytes(key.private_key));
  ASSERT_FALSE(token.empty());
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string content = test::read_file(entry.path());
    EXPECT_EQ(content.find(token), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(seed), std::string::npos) << entry.path();
  }
  EXPECT_EQ(test::read_file(zip).find(token), std::string::npos);

  // The README's commands, run as written in the unpacked folder.
  std::vector<std::string> commands;
  const std::string readme = test::read_file(out / "README.txt");
  for (std::size_t at = 0; (at = readme.find("\n    python3 ", at)) != std::string::npos;) {
    const std::size_t end = readme.find('\n', at + 1);
    commands.push_back(readme.substr(at + 5, end - at - 5));
    at = end;
  }
  ASSERT_EQ(commands, (std::vector<std::string>{"python3 check_signatures.py manifest",
                                                "python3 check_signatures.py receipt"}));
  const auto run_all = [&] {
    std::vector<test::ProcessResult> results;
    for (const std::string& command : commands) {
      test::ProcessOptions options;
      options.cwd = out;
      results.push_back(test::run_process({test::python3(), "check_signatures.py",
                                           command.substr(command.rfind(' ') + 1)},
                                          options));
    }
    return results;
  };
  auto results = run_all();
  EXPECT_EQ(results[0].exit_code, 0) << results[0].out << results[0].err;
  EXPECT_EQ(results[0].out, "Manifest signature: VALID\n");
  EXPECT_EQ(results[1].exit_code, 0) << results[1].out << results[1].err;
  EXPECT_EQ(results[1].out, "Receipt signature and binding to the manifest: VALID\n");

  // One flipped byte inside a signed value: both checks fail (the receipt names the digest).
  std::string manifest = test::read_file(out / "manifest.json");
  const std::size_t at = manifest.find(twin.manifest.at("asset_commitment").as_string());
  ASSERT_NE(at, std::string::npos);
  manifest[at + 5] = static_cast<char>(manifest[at + 5] ^ 1);
  test::write_file(out / "manifest.json", manifest);
  results = run_all();
  EXPECT_EQ(results[0].exit_code, 1) << results[0].err;
  EXPECT_EQ(results[0].out, "Manifest signature: NOT VALID\n");
  EXPECT_EQ(results[1].exit_code, 1) << results[1].err;
  EXPECT_EQ(results[1].out, "Receipt signature and binding to the manifest: NOT VALID\n");
}

// Nothing to export before a verdict that names a Twin; a cancelled save writes nothing.
TEST_F(GuiVerifyTest, ExportNeedsAVerdictAndACancelWritesNothing) {
  app->show_verify_page();
  EXPECT_FALSE(app->verify().evidence->export_button->isEnabled());
  app->verify().export_evidence();
  EXPECT_EQ(dialogs->boxes(), std::vector<std::string>{
                                  "warning|Export Evidence|Verify a file against a Twin first."});
  dialogs->shown.clear();
  verify_jpeg(twin.twin, "copy.jpg");
  dialogs->save_answers = {std::nullopt};
  click(app->content(), "Export Evidence\u2026");
  EXPECT_TRUE(dialogs->boxes().empty());
  EXPECT_FALSE(fs::exists(dir / "copy-evidence.zip"));
}


// ---- The verdict card ------------------------------------------------------------------------

// The card says in words what the file is, in the verdict's colour, with the Twin's facts from
// its signed manifest; each word of the record is explained on it.
TEST_F(GuiVerifyTest, VerdictCardInWordsWithTheTwinsFacts) {
  verify_jpeg(tampered(), "tampered.jpg");
  VerdictCard* card = app->verify().verdict_card;
  ASSERT_TRUE(card->isVisibleTo(app.get()));
  EXPECT_EQ(card->kind(), verdict_words::Kind::EditedHere);
  EXPECT_EQ(card->headline->text().toStdString(), "Your photo, edited here");
  EXPECT_EQ(card->colour(), tone_colour(verdict_words::Tone::Alert));
  EXPECT_TRUE(card->twin_panel->isVisibleTo(app.get()));
  const std::string facts = card->twin_facts->text().toStdString();
  EXPECT_NE(facts.find("Twin " + twin.twin_id), std::string::npos) << facts;
  EXPECT_NE(facts.find("Made from: " + twin.manifest.at("source_name").as_string()),
            std::string::npos)
      << facts;
  EXPECT_NE(facts.find("Protected: " +
                       verdict_words::date_words(twin.manifest.at("created_utc").as_string())),
            std::string::npos)
      << facts;
  EXPECT_NE(facts.find("Signed with key: " + verdict_words::key_fingerprint(b64e(
                                                 public_key_bytes(key.public_key)))),
            std::string::npos)
      << facts;
  EXPECT_FALSE(card->thumbnail->pixmap().isNull());
  const std::string terms = card->terms->text().toStdString();
  EXPECT_NE(terms.find(shown_record().at("status").as_string() + " \u2014 "), std::string::npos)
      << terms;
  EXPECT_NE(terms.find("TAMPERED \u2014 "), std::string::npos) << terms;
  EXPECT_NE(card->file_line->text().toStdString().find("tampered.jpg"), std::string::npos);

  // The Twin file itself: exact bytes, and a legend that says so (not "does not look like").
  verify(twin.twin_path);
  card = app->verify().verdict_card;  // the page was built again
  EXPECT_EQ(card->kind(), verdict_words::Kind::TwinUnchanged);
  EXPECT_EQ(card->headline->text().toStdString(), "Your registered Twin, unchanged");
  EXPECT_EQ(app->verify().evidence->legend->text().toStdString(),
            "The file's bytes are exactly the Twin's: the two pictures are one, and there is "
            "nothing to mark.");
  EXPECT_TRUE(app->verify().evidence->export_button->isEnabled());
}

// A verdict that names no match is never shown as a match or an edit: the closest Twin only as a
// detail, no tint on the picture, and nothing to export (the reason said beside the button).
TEST_F(GuiVerifyTest, NoMatchIsNeverShownAsAnEdit) {
  // Another photo of the Twin's size that the coarse analysis calls TAMPERED throughout, as the
  // verifier reports such a picture.
  const fs::path other = dir / "boats.jpg";
  test::write_bytes(other, encode_jpeg(test::photo_like(1024, 768, 555), 90));
  Json record = verify_asset(other, *app->registry, app->account().cloud_client.get());
  ASSERT_EQ(record.at("status").as_string(), "INCONCLUSIVE");
  Json integrity = analyze_integrity(decode_image(other), twin.manifest.at("twin_integrity"));
  ASSERT_EQ(integrity.at("status").as_string(), "TAMPERED");
  ASSERT_TRUE(verdict_words::mostly_changed(integrity));
  record.as_object()["integrity"] = integrity;
  Backend backend = Backend::real(window_config());
  backend.verify_asset = [record](const fs::path&, Registry&, CloudClient*) { return record; };
  reopen(backend);
  verify(other);

  ASSERT_TRUE(dialogs->boxes().empty()) << dialogs->boxes().front();
  VerdictCard* card = app->verify().verdict_card;
  EXPECT_EQ(card->kind(), verdict_words::Kind::NotYours);
  EXPECT_EQ(card->headline->text().toStdString(), "Not one of yours");
  EXPECT_FALSE(card->twin_panel->isVisibleTo(app.get()));
  const std::string details = card->details->text().toStdString();
  EXPECT_NE(details.find("Closest of your Twins: " + twin.twin_id), std::string::npos) << details;
  EXPECT_NE(details.find("a different picture, not an edit"), std::string::npos) << details;
  const std::string all = (card->explanation->text() + card->details->text() +
                           app->verify().evidence->legend->text())
                              .toStdString();
  EXPECT_EQ(all.find("tinted"), std::string::npos) << all;
  EXPECT_EQ(all.find("edited"), std::string::npos) << all;

  // The picture shown is the file itself, unmarked.
  const QImage shown = app->verify().evidence->file_box->picture();
  const RgbImage plain = evidence::fit_for_display(decode_image(other));
  ASSERT_EQ(shown.width(), plain.width);
  for (int y = 0; y < plain.height; y += 37) {
    for (int x = 0; x < plain.width; x += 41) ASSERT_EQ(shown.pixel(x, y), pixel_of(plain, x, y));
  }
  EvidenceView* view = app->verify().evidence;
  EXPECT_EQ(view->twin_caption->text().toStdString(),
            "Closest Twin " + twin.twin_id + " (not a match)");
  EXPECT_FALSE(view->export_button->isEnabled());
  EXPECT_TRUE(view->export_note->isVisibleTo(app.get()));
  EXPECT_EQ(view->export_note->text().toStdString(),
            "No evidence to export: no registered Twin matches this file.");
  app->verify().export_evidence();
  EXPECT_EQ(dialogs->boxes(),
            std::vector<std::string>{"warning|Export Evidence|No evidence to export: no "
                                     "registered Twin matches this file."});
}

// Laid out for reading: at the smallest and the default size the verdict, its record and the
// page need no sideways scrolling, the card is as wide as the page, the pictures are large, and
// a click shows a picture at the Twin's full resolution.
TEST_F(GuiVerifyTest, LaidOutForReadingAtBothSizes) {
  for (const QSize size : {QSize(1050, 680), QSize(1200, 760)}) {
    SCOPED_TRACE(size.width());
    app->resize(size);
    verify_jpeg(tampered(), "tampered.jpg");
    settle();
    QScrollArea* scroll = app->verify().scroll;
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(app->verify().output->horizontalScrollBar()->maximum(), 0);
    // The whole record is on the page: the box itself never scrolls.
    EXPECT_EQ(app->verify().output->verticalScrollBar()->maximum(), 0);
    EXPECT_GE(app->verify().output->height(),
              app->verify().output->document()->lineCount() *
                  app->verify().output->fontMetrics().lineSpacing());
    const int page = scroll->viewport()->width();
    EXPECT_GE(app->verify().verdict_card->width(), page - 120);
    EXPECT_GE(app->verify().output->width(), page - 120);
    // As large as the view allows: the column's width, or the view's height.
    EXPECT_GE(app->verify().evidence->file_box->height(),
              std::min(scroll->viewport()->height() - 220,
                       app->verify().evidence->height_to_fill_width() - 40));
    EXPECT_GE(app->verify().evidence->file_box->height(), 240);
    EXPECT_FALSE(app->verify().verdict_card->headline->text().isEmpty());
  }
  EvidenceView* view = app->verify().evidence;
  QTest::mouseClick(view->twin_box, Qt::LeftButton);
  ASSERT_TRUE(view->viewer);
  const QLabel* full = view->viewer->findChild<QLabel*>();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->pixmap().size(), QSize(twin.twin.width, twin.twin.height));
  view->viewer->close();
  QTest::mouseClick(view->file_box, Qt::LeftButton);
  ASSERT_TRUE(view->viewer);
  EXPECT_EQ(view->viewer->findChild<QLabel*>()->pixmap().size(),
            QSize(twin.twin.width, twin.twin.height));
}

// ---- Verification on its worker --------------------------------------------------------------

// A verification that holds until the test lets it go, then verifies for real.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0};
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  Backend backend(const Config& cfg) {
    Backend b = Backend::real(cfg);
    b.verify_asset = [this](const fs::path& path, Registry& registry, CloudClient* client) {
      ++entered;
      std::unique_lock lock(mutex);
      cv.wait(lock, [this] { return open; });
      lock.unlock();
      return verify_asset(path, registry, client);
    };
    return b;
  }
};

// While a slow verification runs the window resizes and paints, the page says what it does,
// a second verification and storage maintenance wait, and other pages can be visited; the
// verdict then arrives on the page.
TEST_F(GuiVerifyTest, WindowPaintsWhileASlowVerificationRuns) {
  Gate gate;
  reopen(gate.backend(window_config()));
  const fs::path file = dir / "copy.jpg";
  test::write_bytes(file, encode_jpeg(twin.twin, 90));
  app->show_verify_page();
  dialogs->file_answers = {path_text(file)};
  click(app->content(), "Select Twin");
  click(app->content(), "VERIFY");
  for (int i = 0; i < 5000 && gate.entered == 0; ++i) QTest::qWait(1);
  ASSERT_EQ(gate.entered, 1);
  ASSERT_TRUE(app->verification_running());
  settle();

  EXPECT_TRUE(app->verify().busy_panel->isVisibleTo(app.get()));
  EXPECT_FALSE(find_button(app->content(), "VERIFY")->isEnabled());
  EXPECT_FALSE(find_button(app->content(), "Select Twin")->isEnabled());
  auto* stage = app->verify().busy_panel->findChild<ElidingLabel*>();
  EXPECT_EQ(stage->text().toStdString(), "Checking copy.jpg against your Twins\u2026");

  // Resized and painted, again and again, while the worker holds.
  for (const QSize size : {QSize(1050, 680), QSize(1400, 900), QSize(1200, 760)}) {
    app->resize(size);
    settle();
    const QImage frame = app->grab().toImage();
    EXPECT_EQ(frame.size(), size * frame.devicePixelRatio());
    EXPECT_EQ(app->size(), size);
  }

  // What would have waited still waits, with the pages' own messages.
  app->verify().verify_selected_file();
  app->show_storage_page();
  app->storage().run_safe_cleanup();
  EXPECT_EQ(dialogs->boxes(),
            (std::vector<std::string>{
                "warning|Verification in Progress|A file is being verified. Wait for it to "
                "finish or cancel it.",
                "warning|Storage operation deferred|Wait for the verification to finish before "
                "managing local storage."}));
  EXPECT_EQ(gate.entered, 1);
  app->show_verify_page();
  settle();
  EXPECT_TRUE(app->verify().busy_panel->isVisibleTo(app.get()));

  gate.release();
  wait_for_verification(*app);
  EXPECT_FALSE(app->verify().busy_panel->isVisibleTo(app.get()));
  EXPECT_TRUE(find_button(app->content(), "VERIFY")->isEnabled());
  EXPECT_EQ(shown_record().at("status").as_string(), "WATERMARK_IDENTITY_CORROBORATED");
  EXPECT_EQ(app->verify().verdict_card->headline->text().toStdString(),
            "Your photo, re-encoded or resized");
  EXPECT_EQ(dialogs->boxes().size(), 2u);
}

// Cancel frees the page at once and the late verdict is discarded; a verdict that arrives while
// another page is on view waits there for the next visit.
TEST_F(GuiVerifyTest, CancelDiscardsAndAVerdictWaitsForItsPage) {
  auto gate = std::make_unique<Gate>();
  reopen(gate->backend(window_config()));
  const fs::path file = dir / "copy.jpg";
  test::write_bytes(file, encode_jpeg(twin.twin, 90));
  app->show_verify_page();
  dialogs->file_answers = {path_text(file)};
  click(app->content(), "Select Twin");
  click(app->content(), "VERIFY");
  click(app->content(), "Cancel");
  EXPECT_FALSE(app->verification_running());
  EXPECT_TRUE(app->verification_in_progress());
  EXPECT_TRUE(find_button(app->content(), "VERIFY")->isEnabled());
  EXPECT_FALSE(app->verify().busy_panel->isVisibleTo(app.get()));
  gate->release();
  for (int i = 0; i < 60000 && app->verification_in_progress(); ++i) QTest::qWait(1);
  ASSERT_FALSE(app->verification_in_progress());
  settle();
  EXPECT_EQ(app->verify().output->toPlainText(), "");
  EXPECT_FALSE(app->verify().verdict_card->isVisibleTo(app.get()));
  EXPECT_TRUE(dialogs->boxes().empty());

  // Started, then the user goes to My Twins: the verdict is kept for the Verify page.
  gate = std::make_unique<Gate>();
  gate->release();
  reopen(gate->backend(window_config()));
  app->verify().file = file;
  app->show_verify_page();
  app->verify().verify_selected_file();
  app->show_twins_page();
  wait_for_verification(*app);
  EXPECT_TRUE(app->verify().last_evidence);
  app->show_verify_page();
  EXPECT_EQ(shown_record().at("status").as_string(), "WATERMARK_IDENTITY_CORROBORATED");
  app->show_verify_page();  // seen once; the page starts empty again
  EXPECT_EQ(app->verify().output->toPlainText(), "");
}

// Closing the window mid-verification waits for the worker before the registry closes; what
// the worker posts afterwards reaches nothing.
TEST_F(GuiVerifyTest, ClosingMidVerificationJoinsTheWorker) {
  Gate gate;
  reopen(gate.backend(window_config()));
  app->verify().file = twin.twin_path;
  app->show_verify_page();
  app->verify().verify_selected_file();
  for (int i = 0; i < 5000 && gate.entered == 0; ++i) QTest::qWait(1);
  ASSERT_EQ(gate.entered, 1);
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.release();
  });
  app->close();
  EXPECT_FALSE(app->verification_in_progress());
  opener.join();
  app.reset();
  settle();  // the worker's last post, if any, is dropped with its receiver
  EXPECT_TRUE(dialogs->boxes().empty());
}

}  // namespace
}  // namespace lumitra::gui

int main(int argc, char** argv) { return lumitra::gui::run_window_tests(argc, argv); }
