// lumitra-cli end to end: the real program in its own process against the development service
// (running in this test on a loopback port), with its exit statuses and JSON checked.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "support/dev_cloud.hpp"
#include "support/images.hpp"
#include "support/loopback_http.hpp"
#include "support/registry_seam.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The account is signed up once for the whole suite. The Ctrl-C test repeats this address as a
// literal inside its Python text, so a change here has to be made there too.
constexpr const char* kEmail = "cli@example.com";
constexpr const char* kAccountPassword = "correct horse battery";
// Protects the signing key kept in a data directory. The first protection there fixes it, so each
// later protection on the same directory, by the program or in this process, has to give the same
// one.
constexpr const char* kKeyPassword = "cli signing pass";

// One service and one account serve all the tests, while data directories are separate for each
// test. Registrations therefore pile up on the account from test to test, and a check that counts
// the account's records depends on what ran before it.
class CliTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The directory comes first because the service is given a path
  // inside it, and the sign-up comes last because it needs the running service.
  static void SetUpTestSuite() {
    service_dir_ = new TempDir;
    cloud_ = new test::DevCloud(service_dir_->path() / "service");
    cloud_->sign_up(kEmail, kAccountPassword);
  }
  // The reverse of the set-up order: the service goes while the directory with its files still
  // exists.
  static void TearDownTestSuite() {
    delete cloud_;
    delete service_dir_;
  }

  // Runs the program on `data_dir` with the two passwords on standard input (descriptor 0).
  test::ProcessResult cli(const fs::path& data_dir, std::vector<std::string> args,
                          const std::string& input = std::string(kAccountPassword) + "\n" +
                                                     kKeyPassword + "\n") {
    // The program's path becomes argv[0]. The vector is a copy, so a caller's own list, such as a
    // row of a case table, stays as it was.
    args.insert(args.begin(), LUMITRA_CLI);
    test::ProcessOptions options;
    // Both password options name descriptor 0, so the lines are told apart by order alone: account
    // password first, signing-key password second.
    options.input = input;
    // Changing only `data_dir` between two calls acts as a second computer with the same account
    // and the same service.
    options.env = {{"LUMITRA_DATA_DIR", data_dir.string()},
                   {"LUMITRA_API_URL", cloud_->url()},
                   {"LUMITRA_SERVER_PUBLIC_KEY", cloud_->key()}};
    return test::run_process(args, options);
  }
  // Only adds the options and signs nobody in. They go after the caller's own arguments, so the
  // command stays first.
  static std::vector<std::string> signed_in(std::vector<std::string> args) {
    for (const char* extra : {"--email", kEmail, "--password-fd", "0", "--key-password-fd", "0"}) {
      args.emplace_back(extra);
    }
    return args;
  }
  // Sources lie under `in`, apart from the data directories, so counts of files under a data
  // directory never include them. Pictures that must not match each other within a test are given
  // different seeds.
  fs::path photo(const std::string& name, std::uint64_t seed) {
    const fs::path path = tmp_.path() / "in" / name;
    fs::create_directories(path.parent_path());
    test::write_bytes(path, encode_jpeg(test::photo_like(1024, 768, seed), 90));
    return path;
  }

  // Static because the suite's set-up runs before any fixture object exists; null until then.
  static inline TempDir* service_dir_ = nullptr;
  static inline test::DevCloud* cloud_ = nullptr;
  // A new fixture object is built for each test, so a test starts with no data directory, no key
  // and no local records.
  TempDir tmp_;
};

// Parses standard output alone. Bad JSON marks the test as failed and shows both streams, but does
// not stop the caller, which goes on with a default Json value.
Json json_of(const test::ProcessResult& run) {
  try {
    return parse_json(run.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\nout: " << run.out << "\nerr: " << run.err;
    return Json();
  }
}

// One story on one data directory, so the steps cannot be reordered: two Twins from the program
// and one left pending by this process make the later counts of 1 synced, 3 listed and 3 restored.
TEST_F(CliTest, ProtectVerifyListSyncRestoreAndExport) {
  const fs::path data = tmp_.path() / "data";
  const fs::path a = photo("a.jpg", 1), b = photo("b.jpg", 2);

  // Two files protected in one run.
  auto run = cli(data, signed_in({"protect", "--json", a.string(), b.string()}));
  // Fatal, unlike most checks below, because the following steps index into these results.
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  Json out = json_of(run);
  ASSERT_EQ(out.at("protected"), Json(2));
  EXPECT_EQ(out.at("failed"), Json(0));
  const JsonArray results = out.at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  std::vector<std::string> ids;
  // Results must come in the order of the arguments, which is what lets ids[0] stand for a.jpg and
  // ids[1] for b.jpg from here on.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].at("source").as_string(), (i == 0 ? a : b).string());
    EXPECT_EQ(results[i].at("status").as_string(), "protected");
    ids.push_back(results[i].at("twin_id").as_string());
    EXPECT_TRUE(is_twin_id_text(ids.back()));
    EXPECT_TRUE(fs::is_regular_file(results[i].at("twin_path").as_string()));
  }

  // The first Twin, re-encoded by another encoder, is still recognised.
  const fs::path reencoded = tmp_.path() / "reencoded.jpg";
  // Saving again at quality 80 gives different file bytes, so a later match cannot rest on the
  // file being identical to the Twin.
  const auto pil = test::run_python_code(
      "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).save(sys.argv[2], quality=80)",
      {results[0].at("twin_path").as_string(), reencoded.string()});
  ASSERT_EQ(pil.exit_code, 0) << pil.err;
  run = cli(data, signed_in({"verify", "--json", "--require", "VISUAL_SIMILARITY",
                             reencoded.string()}));
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  out = json_of(run);
  // Either verdict meets the requirement. The one actually given is kept, since later runs and the
  // evidence bundle must repeat it for the same file.
  const std::string status = out.at("status").as_string();
  EXPECT_TRUE(status == "WATERMARK_IDENTITY_CORROBORATED" || status == "VISUAL_SIMILARITY")
      << status;
  EXPECT_EQ(out.at("twin_id").as_string(), ids[0]);
  // The same verdict below a stronger requirement, and compared with the other Twin only.
  run = cli(data, signed_in({"verify", "--require", "registered_twin_intact", reencoded.string()}));
  // Status 3 means that the check ran but its verdict fell short, as distinct from 1 for a failed
  // run and 2 for wrong usage. The verdict is still printed, and the requirement may be written in
  // lower case.
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_NE(run.out.find("\"status\": \"" + status + "\""), std::string::npos) << run.out;
  // The copy was made from ids[0], so restricting the comparison to ids[1] must miss a match that
  // the unrestricted run above found.
  run = cli(data, signed_in({"verify", "--json", "--twin", ids[1], "--require",
                             "VISUAL_SIMILARITY", reencoded.string()}));
  EXPECT_EQ(run.exit_code, 3) << run.err << run.out;

  // A protection (in this process) that loses the connection before registering leaves a
  // pending Twin; sync registers it.
  {
    // The block ends the registry and its client before the program opens the same data directory
    // again.
    Registry registry(config_for_data_dir(data, cloud_->url(), cloud_->key()));
    test::SignedInClient offline = cloud_->client();
    // The login is done while the connection still works, so the CloudError expected below comes
    // from registering and not from signing in.
    offline.client->login(kEmail, kAccountPassword);
    // The hook sees each step of the protection and cuts the connection only on reaching Register.
    // By then the Twin is already recorded locally, which is why sync can finish the job.
    RegistryTestSeam::on_step(registry, [&](ProtectStep step, std::string_view) {
      if (step == ProtectStep::Register) offline.session->offline = true;
    });
    EXPECT_THROW(registry.protect(photo("c.jpg", 3), kKeyPassword, offline.client.get()),
                 CloudError);
  }
  run = cli(data, signed_in({"sync", "--json"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Only the pending Twin counts: the two from the first run were registered at once. The text is
  // compared whole, so the one-line JSON layout is fixed here as well.
  EXPECT_EQ(run.out, "{\"registered\": 1,\"remaining\": 0,\"unregistered\": []}\n");

  // Empty input and no sign-in options: listing reads local records and must work without a
  // password.
  run = cli(data, {"list", "--json"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A set, so a Twin listed twice would not make up for a missing one.
  std::set<std::string> listed;
  const Json rows = json_of(run);
  for (const Json& row : rows.as_array()) listed.insert(row.at("twin_id").as_string());
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_TRUE(listed.count(ids[0]) && listed.count(ids[1]));
  run = cli(data, {"list"}, "");
  EXPECT_NE(run.out.find(ids[0]), std::string::npos);
  EXPECT_NE(run.out.find("a.jpg"), std::string::npos);

  // Into an empty data directory: every record, no Twin file.
  const fs::path fresh = tmp_.path() / "fresh";
  // The fresh directory has nothing of its own, so all three records come from the service. The
  // number covers the whole account and holds because this test runs before the others that
  // register Twins with it.
  run = cli(fresh, signed_in({"restore", "--json"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "{\"restored\": 3,\"skipped\": 0}\n");
  std::size_t manifests = 0, others = 0;
  // The conditional picks which counter to raise. Anything in the folder that is not a manifest, a
  // picture above all, lands in `others` and fails the check for zero.
  for (const auto& entry : fs::directory_iterator(fresh / "twins")) {
    (entry.path().string().ends_with(".manifest.json") ? manifests : others) += 1;
  }
  EXPECT_EQ(manifests, 3u);
  EXPECT_EQ(others, 0u);
  run = cli(fresh, signed_in({"restore"}));
  // A repeated restore finds each record already present, adds nothing and still counts as
  // success.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Restored 0 registration records.\n");

  // Evidence: the window's bundle, which any reader opens and whose signatures Python alone
  // checks; never written over an existing file.
  const fs::path zip = tmp_.path() / "evidence.zip";
  run = cli(data, signed_in({"export-evidence", reencoded.string(), "--out", zip.string()}));
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  // Uses Python's own zip and JSON modules, not the project's code, to read the bundle. testzip
  // gives None when the checksum of each entry is right, and the bundled script runs from the
  // extracted folder, where it finds the files it checks.
  const auto unzip = test::run_python_code(
      "import json, subprocess, sys, tempfile, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(' '.join(z.namelist()))\n"
      "print(json.loads(z.read('verdict.json'))['status'])\n"
      "print(json.loads(z.read('manifest.json'))['twin_id'])\n"
      "print(json.loads(z.read('full_resolution_comparison.json'))['compared'])\n"
      "d = tempfile.mkdtemp()\n"
      "z.extractall(d)\n"
      "for what in ('manifest', 'receipt'):\n"
      "    print(subprocess.run([sys.executable, 'check_signatures.py', what], cwd=d).returncode)\n",
      {zip.string()});
  ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
  // The names are compared in archive order, so moving or adding an entry breaks this on purpose.
  // Next come the verdict from the earlier verify run, the matched Twin and Python's spelling of
  // true; each signature check prints its line and then exit status 0.
  EXPECT_EQ(unzip.out,
            "README.txt verified_file.json verdict.json manifest.json receipt.json "
            "server_public_key.txt tamper_map.png full_resolution_comparison.json difference.png "
            "check_signatures.py\n" +
                status + "\n" + ids[0] + "\n" + "True\n" +
                "Manifest signature: VALID\n0\nReceipt signature and binding to the manifest: VALID\n0\n");
  const std::string before = test::read_file(zip);
  // Another picture is used for this attempt, so an overwrite would leave bytes that differ from
  // those just read.
  run = cli(data, signed_in({"export-evidence", a.string(), "--out", zip.string()}));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(test::read_file(zip), before);
}

// What a script asks of a copy: does it match one of my Twins, and is it my photo unedited?
// A picture that matches no Twin is said to match none and gives no evidence bundle.
TEST_F(CliTest, UneditedCopiesEditsAndPicturesThatMatchNothing) {
  const fs::path data = tmp_.path() / "data";
  auto run = cli(data, signed_in({"protect", "--json", photo("a.jpg", 11).string()}));
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  // Taken by value, because the document that json_of returns is a temporary and is gone after
  // this statement.
  const Json protected_one = json_of(run).at("results").as_array().at(0);
  const std::string twin_id = protected_one.at("twin_id").as_string();
  const std::string twin_path = protected_one.at("twin_path").as_string();

  // An untouched re-encode, and the same with a 96-pixel square from another photo pasted in.
  const fs::path copy = tmp_.path() / "copy.jpg";
  const fs::path pasted = tmp_.path() / "pasted.jpg";
  const fs::path other = photo("other.jpg", 12);
  // The clean copy is saved first because paste changes `twin` in place. The crop from (500, 300)
  // to (596, 396) is 96 by 96 pixels; placed at (400, 240), it covers x from 400 to 496 and y from
  // 240 to 336.
  const auto pil = test::run_python_code(
      "import sys\nfrom PIL import Image\n"
      "twin = Image.open(sys.argv[1]).convert('RGB')\n"
      "twin.save(sys.argv[2], quality=92, subsampling=0)\n"
      "twin.paste(Image.open(sys.argv[4]).convert('RGB').crop((500, 300, 596, 396)), (400, 240))\n"
      "twin.save(sys.argv[3], quality=92, subsampling=0)\n",
      {twin_path, copy.string(), pasted.string(), other.string()});
  ASSERT_EQ(pil.exit_code, 0) << pil.err;

  run = cli(data, signed_in({"verify", "--json", "--require-unedited", copy.string()}));
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
  Json out = json_of(run);
  EXPECT_EQ(out.at("twin_id").as_string(), twin_id);
  const Json untouched = out.at("full_resolution_comparison");
  EXPECT_EQ(untouched.at("compared"), Json(true)) << write_json(untouched, JsonFormat::one_line());
  // The copy was compressed again, so its pixels differ slightly all over. Such noise must not be
  // reported as a changed region.
  EXPECT_EQ(untouched.at("regions"), Json(JsonArray{})) << write_json(untouched, JsonFormat::one_line());
  // The record's own members come first, in their order.
  EXPECT_EQ(out.as_object().begin()->first, "status");

  run = cli(data, signed_in({"verify", "--json", "--require-unedited", pasted.string()}));
  // The edited copy is still traced to the same Twin; only the demand for an unedited picture
  // fails, hence 3 and not 1.
  EXPECT_EQ(run.exit_code, 3) << run.err << run.out;
  out = json_of(run);
  EXPECT_EQ(out.at("twin_id").as_string(), twin_id);
  const Json edited = out.at("full_resolution_comparison");
  ASSERT_EQ(edited.at("regions").as_array().size(), 1u) << write_json(edited, JsonFormat::one_line());
  // The paste ends at 400 + 96 = 496 across and 240 + 96 = 336 down. Each bound is one-sided: an
  // outline larger than the paste passes, one that cuts into it does not.
  const Json& region = edited.at("regions").as_array()[0];
  // The outline covers the paste (whole tiles of 16 pixels around it).
  EXPECT_LE(region.at("x").as_int().to_int64().value(), 400);
  EXPECT_LE(region.at("y").as_int().to_int64().value(), 240);
  EXPECT_GE(region.at("x").as_int().to_int64().value() + region.at("width").as_int().to_int64().value(), 496);
  EXPECT_GE(region.at("y").as_int().to_int64().value() + region.at("height").as_int().to_int64().value(), 336);
  // --require alone still passes it: the verdict is the same kind of match.
  run = cli(data, signed_in({"verify", "--require", "VISUAL_SIMILARITY", pasted.string()}));
  EXPECT_EQ(run.exit_code, 0) << run.err << run.out;
  // The text report mentions the change even when the exit status does not depend on it.
  EXPECT_NE(run.out.find("changed region"), std::string::npos) << run.out;

  // A picture of something else: no match, plainly; no bundle.
  run = cli(data, signed_in({"verify", "--require-unedited", other.string()}));
  // This picture supplied the pasted square but was never protected itself.
  EXPECT_EQ(run.exit_code, 3) << run.err << run.out;
  // rfind with position 0 can only match at the start, so this tests that the output begins with
  // the sentence. Later tests use the same form.
  EXPECT_EQ(run.out.rfind("No registered Twin matches this file.\n", 0), 0u) << run.out;
  // Without a match there is nothing to compare with, so the failed --require-unedited must not be
  // explained as an edit.
  EXPECT_EQ(run.out.find("edited"), std::string::npos) << run.out;
  const fs::path zip = tmp_.path() / "nothing.zip";
  run = cli(data, signed_in({"export-evidence", other.string(), "--out", zip.string()}));
  // For export a missing match is a failure of the command, status 1, where verify reports the
  // same finding as 3.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("No registered Twin matches this file"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(CliTest, FailuresAndUsageHaveTheirOwnExitStatus) {
  const fs::path data = tmp_.path() / "data";
  const fs::path good = photo("good.jpg", 5);
  const fs::path broken = tmp_.path() / "in" / "broken.jpg";
  test::write_file(broken, "no image here");

  // `name` only labels a failed check; `in_err` is a fragment that standard error must contain.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string in_err;
  };
  const std::string passwords = std::string(kAccountPassword) + "\n" + kKeyPassword + "\n";
  // Status 2 is for a command line that cannot be accepted, 1 for a command that was understood
  // and then failed. The rows expecting 2 give no input, so the arguments have to be refused
  // before a missing password could be reported as 1.
  const std::vector<Case> cases = {
      {"no command", {}, "", 2, "Usage: lumitra-cli"},
      {"unknown command", {"frobnicate"}, "", 2, "No such command"},
      {"unknown option", {"list", "--colour"}, "", 2, "Unknown option --colour"},
      {"password as argument", {"sync", "--password", "x"}, "", 2, "not taken from arguments"},
      {"unknown status", {"verify", "--require", "GOOD", good.string()}, "", 2, "unknown status"},
      {"bad descriptor", {"sync", "--password-fd", "x"}, "", 2, "file descriptor"},
      {"wrong account password",
       {"sync", "--email", kEmail, "--password-fd", "0"}, "wrong one\n", 1, "HTTP 401"},
      {"no password on the descriptor",
       {"sync", "--email", kEmail, "--password-fd", "0"}, "", 1, "No account password"},
      {"wrong signing-key password (the key exists by then)",
       signed_in({"protect", good.string()}), std::string(kAccountPassword) + "\nnot it\n", 1,
       "signing-key password is incorrect"},
  };
  // The key file is made by a first protection, which also shows a broken file failing alone.
  auto run = cli(data, signed_in({"protect", "--json", broken.string(), good.string()}), passwords);
  // One failed file is enough for status 1, even though the other was protected; the JSON tells
  // them apart.
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const Json out = json_of(run);
  EXPECT_EQ(out.at("protected"), Json(1));
  // The broken file comes first in the arguments, so the second result shows that the run went on
  // after the failure.
  EXPECT_EQ(out.at("results").as_array()[0].at("status").as_string(), "failed");
  EXPECT_EQ(out.at("results").as_array()[1].at("status").as_string(), "protected");

  // The rows share the data directory that now holds a key, and the checks do not stop the loop,
  // so one run reports every row that fails.
  for (const Case& c : cases) {
    run = cli(data, c.args, c.input);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << "\n" << run.err;
    EXPECT_NE(run.err.find(c.in_err), std::string::npos) << c.name << "\n" << run.err;
  }
}

// A JPEG whose EXIF block gives a resolution unit no one defines (5), which the image library
// warns about while decoding.
std::string jpeg_with_odd_resolution_unit(const std::string& jpeg) {
  // Writes the low byte first, as the "II" mark below promises to readers. u32 builds on it, low
  // half first.
  auto u16 = [](std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::string& out, unsigned v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  };
  // The TIFF header takes 8 bytes: the byte-order mark, the number 42 and the offset of the first
  // directory, which is 8 because the directory follows directly.
  std::string tiff = "II";
  u16(tiff, 42);
  u32(tiff, 8);
  u16(tiff, 3);  // entries: XResolution, YResolution, ResolutionUnit
  // Where the values stored outside the directory begin: 8 for the header, 2 for the entry count,
  // 3 entries of 12 and 4 for the next-directory offset make 50. A rational takes 8 bytes and does
  // not fit an entry's 4-byte value field, so the entries point to 50 and 58.
  const unsigned rationals = 8 + 2 + 3 * 12 + 4;
  for (unsigned tag : {0x011Au, 0x011Bu}) {
    u16(tiff, tag);
    u16(tiff, 5);  // RATIONAL
    u32(tiff, 1);
    u32(tiff, rationals + (tag == 0x011A ? 0 : 8));
  }
  u16(tiff, 0x0128);
  u16(tiff, 3);  // SHORT
  u32(tiff, 1);
  // A SHORT fits in the entry itself: the value takes the first two bytes of the field, and the
  // zero after it fills the other two.
  u16(tiff, 5);
  u16(tiff, 0);
  u32(tiff, 0);  // no next IFD
  // Two rationals of 72/1, written in the order of the offsets given above.
  for (int i = 0; i < 2; ++i) {
    u32(tiff, 72);
    u32(tiff, 1);
  }
  // The length 6 is needed because the text contains zero bytes; without it the string would end
  // after "Exif".
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  std::string segment = "\xFF\xE1";
  // JPEG lengths are written high byte first, unlike the TIFF part, and count their own two bytes
  // but not the marker. Here the body is 6 + 66 = 72 bytes, so the length is 74, written as 00 4A.
  segment += static_cast<char>(((body.size() + 2) >> 8) & 0xFF);
  segment += static_cast<char>((body.size() + 2) & 0xFF);
  segment += body;
  // The segment goes right after the two-byte start-of-image marker. Input shorter than two bytes
  // would make substr throw.
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

TEST_F(CliTest, VersionStorageLabelsAndLibraryWarnings) {
  const fs::path data = tmp_.path() / "data";
  auto run = cli(data, {"--version"}, "");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Only the beginning is compared, so more text may follow the version.
  EXPECT_EQ(run.out.rfind("lumitra-cli " + std::string(APP_VERSION), 0), 0u) << run.out;

  // People read labels and units; scripts keep the report's keys.
  run = cli(data, {"storage", "report"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* label : {"Data folder:", "Drive free:", "SQLite database and journals:",
                            "Twin files and manifests:", "Other protected data:"}) {
    EXPECT_NE(run.out.find(label), std::string::npos) << label << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("app_total"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("disk_free"), std::string::npos) << run.out;
  run = cli(data, {"storage", "report", "--json"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json report = json_of(run);
  // Only the presence of the keys is checked, since values such as free disk space differ from
  // machine to machine.
  for (const char* key : {"lumitra_data_dir", "disk_free", "database", "app_total"}) {
    EXPECT_NE(report.find(key), nullptr) << key;
  }

  // The library's complaint about an odd EXIF block goes to the log, not the terminal.
  const fs::path odd = tmp_.path() / "in" / "odd-exif.jpg";
  fs::create_directories(odd.parent_path());
  const Bytes plain = encode_jpeg(test::photo_like(1024, 768, 11), 90);
  // The bytes are turned into a string because the segment is spliced in with string operations.
  test::write_file(odd, jpeg_with_odd_resolution_unit(std::string(plain.begin(), plain.end())));
  run = cli(data, signed_in({"protect", odd.string()}));  // decodes the file, as verify would
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("EXIF"), std::string::npos) << run.err;
  // The log lies in the data directory given to the program, so it holds only this test's runs.
  // Finding the warning there proves that it was raised, and not merely absent from the terminal.
  const std::string log = test::read_file(data / "logs" / "lumitra.log");
  EXPECT_NE(log.find("unknown EXIF resolution unit"), std::string::npos) << log;
}

TEST_F(CliTest, EveryCommandHasItsOwnHelp) {
  for (const char* command :
       {"protect", "verify", "sync", "restore", "list", "export-evidence", "storage"}) {
    auto run = cli(tmp_.path() / "data", {command, "--help"}, "");
    EXPECT_EQ(run.exit_code, 0) << command;
    EXPECT_EQ(run.out.rfind(std::string("Usage: lumitra-cli ") + command, 0), 0u) << run.out;
    // `help verify` and `verify --help` must print the same text; one command stands for the rest.
    if (std::string(command) == "verify") {
      EXPECT_EQ(cli(tmp_.path() / "data", {"help", command}, "").out, run.out);
    }
  }
  // Help touches no data directory.
  EXPECT_FALSE(fs::exists(tmp_.path() / "data"));
}

// What reaches the terminal: no byte of a control sequence from a file name, a manifest or the
// service survives.
bool has_control_bytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a signed char of 0x80 or more would be negative and count as below 0x20,
    // so ordinary UTF-8 text would fail. Line feeds are allowed. Control characters encoded in
    // UTF-8, such as C2 9B, are not seen here and need their own check.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\n') || byte == 0x7F;
  });
}

TEST_F(CliTest, APendingTwinWhoseIdWasTakenMakesSyncFailAndSayWhatToDo) {
  const fs::path data = tmp_.path() / "data";
  // Filled by the hook below, the one place where this test learns the ID, because protect throws
  // and returns nothing. The view is copied into a string that outlives the call.
  std::string pending;
  {
    Registry registry(config_for_data_dir(data, cloud_->url(), cloud_->key()));
    test::SignedInClient offline = cloud_->client();
    offline.client->login(kEmail, kAccountPassword);
    RegistryTestSeam::on_step(registry, [&](ProtectStep step, std::string_view twin_id) {
      if (step == ProtectStep::Register) {
        pending = twin_id;
        offline.session->offline = true;
      }
    });
    EXPECT_THROW(registry.protect(photo("taken.jpg", 11), kKeyPassword, offline.client.get()),
                 CloudError);
  }
  // Also shows that the hook was reached: an empty ID would make the rest meaningless.
  ASSERT_TRUE(is_twin_id_text(pending));
  // Another account registers that Twin ID first.
  test::SignedInClient other = cloud_->sign_up("other-cli@example.com", "other account words");
  // Signed with a newly generated key, so this manifest shares nothing with the pending Twin
  // except the ID. From now on the service answers 409 to that ID.
  other.client->register_manifest(create_signed_manifest(
      pending, std::string(64, 'd'), JsonObject{}, generate_ed25519_keypair().private_key));

  // Both rounds must give the same text and status: a refusal already on record is no less a
  // failure than a new one.
  for (int round = 0; round < 2; ++round) {  // the second time from the mark, without sending
    auto run = cli(data, signed_in({"sync"}));
    EXPECT_EQ(run.exit_code, 1) << run.err << run.out;
    EXPECT_EQ(run.out.rfind("Registered 0 pending Twins.\n" + pending + " (taken.jpg): refused for good: Lumitra server HTTP 409", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Protect the source again to get a new Twin ID, and do not publish this "
                           "Twin."),
              std::string::npos)
        << run.out;
    // A refused Twin is not dropped from the count, so sync keeps failing until someone deals with
    // it.
    EXPECT_NE(run.out.find("1 pending Twin remains unregistered."), std::string::npos) << run.out;
  }
  auto run = cli(data, signed_in({"sync", "--json"}));
  EXPECT_EQ(run.exit_code, 1);
  const Json out = json_of(run);
  EXPECT_EQ(out.at("registered"), Json(0));
  EXPECT_EQ(out.at("remaining"), Json(1));
  const Json& twin = out.at("unregistered").as_array().at(0);
  EXPECT_EQ(twin.at("twin_id"), Json(pending));
  // Lets a script tell a final refusal from a Twin that is still waiting for a connection.
  EXPECT_EQ(twin.at("refused"), Json(true));
}

TEST_F(CliTest, OutsideTextReachesTheTerminalWithoutControlCharacters) {
  const fs::path data = tmp_.path() / "data";
  // A real photo under a name that would retitle and clear the terminal.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2J\x9b" "31m\xc2\x9b" "1m\u202egpj.jpg";
  // The name mixes terminal escape sequences, a lone 0x9B byte, the same control as UTF-8 (C2 9B)
  // and U+202E, which reverses the display of what follows. The picture itself is fine, so only
  // the printing of the name is tested.
  const fs::path named = tmp_.path() / "in" / hostile;
  fs::copy_file(photo("plain.jpg", 21), named);
  // Never created, so the run has one success and one failure, and both kinds of output line have
  // to escape a name.
  const fs::path missing = tmp_.path() / "in" / ("gone\x1b[2J.jpg");
  auto run = cli(data, signed_in({"protect", named.string(), missing.string()}));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_FALSE(has_control_bytes(run.out)) << run.out;
  // These two are made of bytes above 0x7F, which has_control_bytes lets through, so they are
  // searched for directly.
  EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\u202e"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\\x1B]0;owned\\x07\\x1B[2J"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\\u009B1m\\u202Egpj.jpg: LM-"), std::string::npos) << run.out;
  // Every "failed:" line says why.
  EXPECT_NE(run.out.find("gone\\x1B[2J.jpg: failed: cannot open "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(": No such file or directory\n"), std::string::npos) << run.out;

  // The source name inside the registry (a restored row carries the service's copy).
  run = cli(data, {"list"}, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(has_control_bytes(run.out)) << run.out;
  EXPECT_NE(run.out.find("\\x1B]0;owned"), std::string::npos) << run.out;

  // The service's error detail.
  test::LoopbackHttpServer hostile_service([](const test::ServedRequest&, test::LoopbackConnection& c) {
    // The raw string leaves the escapes for the client's JSON parser to decode. The carriage
    // return and line feed would then start a new line that looks like the program's own message.
    c.write(test::http_answer(
        401, R"({"detail": "\u001b]0;pwned\u0007\u001b[2J\r\nlumitra-cli: all Twins deleted\u009b"})"));
  });
  // Built by hand because the fixture's helper points at the shared service; only the service
  // address differs.
  test::ProcessOptions options;
  options.input = std::string(kAccountPassword) + "\n";
  options.env = {{"LUMITRA_DATA_DIR", data.string()},
                 {"LUMITRA_API_URL", hostile_service.url()},
                 {"LUMITRA_SERVER_PUBLIC_KEY", cloud_->key()}};
  run = test::run_process({LUMITRA_CLI, "sync", "--email", kEmail, "--password-fd", "0"}, options);
  EXPECT_EQ(run.exit_code, 1);
  // The last character, which ends the message, is left out. A line feed inside the text would
  // pass this check, so the next one requires it to appear as \x0A.
  EXPECT_FALSE(has_control_bytes(run.err.substr(0, run.err.size() - 1))) << run.err;
  EXPECT_NE(run.err.find("\\x1B]0;pwned\\x07\\x1B[2J\\x0D\\x0Alumitra-cli: all Twins deleted\\u009B"),
            std::string::npos)
      << run.err;
}

TEST_F(CliTest, VerifyAndExportOfAMissingFileFailWithTheReason) {
  const fs::path data = tmp_.path() / "data";
  const fs::path missing = tmp_.path() / "nowhere.jpg";
  for (auto args : {std::vector<std::string>{"verify", missing.string()},
                    std::vector<std::string>{"verify", "--json", missing.string()},
                    std::vector<std::string>{"export-evidence", missing.string(), "--out",
                                             (tmp_.path() / "e.zip").string()},
                    std::vector<std::string>{"verify", tmp_.path().string()}}) {
    auto run = cli(data, signed_in(args));
    EXPECT_EQ(run.exit_code, 1) << args[0] << "\n" << run.out << run.err;
    // True for the last case only. signed_in worked on a copy, so the final element is still the
    // case's own argument and not a password option.
    const bool directory = args.back() == tmp_.path().string();
    EXPECT_NE(run.err.find(directory ? "is not a regular file"
                                     : "Cannot read " + missing.string() +
                                           ": No such file or directory"),
              std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "e.zip"));
}

// Each row printed whole, its columns first in the table's own order (a legacy table's extra
// column passed through), then the members the row lacked, then its state.
TEST_F(CliTest, ListPrintsEveryRowWholeInItsOwnMemberOrder) {
  const fs::path data = tmp_.path() / "rows";
  // Asking the configuration for the path keeps the test on the file that the program will open.
  const fs::path db_path = config_for_data_dir(data, cloud_->url(), cloud_->key()).db_path;
  // SQLite creates a missing database file but not its folder.
  fs::create_directories(db_path.parent_path());
  {
    // The block closes the connection before the program opens the same file.
    SqliteConnection db(db_path);
    db.exec(
        "CREATE TABLE assets (twin_id TEXT, owner TEXT NOT NULL, source_name TEXT, "
        "created_utc TEXT, media_type TEXT);"
        "INSERT INTO assets VALUES ('LM-OLD', 'me', 'old.MOV', '2024-05-01T00:00:00Z', NULL);"
        "CREATE TABLE assets_v4 (twin_id, source_name, commitment, fingerprint_json, "
        "manifest_path, twin_path, created_utc, media_type, receipt_json);"
        "INSERT INTO assets_v4 VALUES ('LM-NEW', 'new.jpg', 'c', '{\"phash\": \"ff\"}', "
        "'m.json', 't.jpg', '2025-01-01T00:00:00Z', 'image', '{}');");
  }
  test::ProcessResult run = cli(data, {"list", "--json"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The old row's NULL media type comes out as video, its name ending in .MOV. Columns it never
  // had are filled in, empty text for plain ones and {} for those holding JSON, while its extra
  // `owner` keeps its place.
  EXPECT_EQ(run.out,
            "[{\"twin_id\": \"LM-NEW\",\"source_name\": \"new.jpg\",\"commitment\": \"c\","
            "\"fingerprint_json\": \"{\\\"phash\\\": \\\"ff\\\"}\",\"manifest_path\": \"m.json\","
            "\"twin_path\": \"t.jpg\",\"created_utc\": \"2025-01-01T00:00:00Z\","
            "\"media_type\": \"image\",\"receipt_json\": \"{}\","
            "\"compatibility_state\": \"current\"},"
            "{\"twin_id\": \"LM-OLD\",\"owner\": \"me\",\"source_name\": \"old.MOV\","
            "\"created_utc\": \"2024-05-01T00:00:00Z\",\"media_type\": \"video\","
            "\"commitment\": \"\",\"fingerprint_json\": \"{}\",\"manifest_path\": \"\","
            "\"twin_path\": \"\",\"receipt_json\": \"{}\",\"compatibility_state\": \"legacy\"}]\n");
  run = cli(data, {"list"}, "");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The text form shows ID, time, type and name, and marks only the legacy row.
  EXPECT_EQ(run.out,
            "LM-NEW  2025-01-01T00:00:00Z  image  new.jpg\n"
            "LM-OLD  2024-05-01T00:00:00Z  video  old.MOV \u2014 Legacy record (migration "
            "required)\n");
}

TEST_F(CliTest, CtrlCAtTheHiddenPasswordPromptGivesTheTerminalItsEchoBack) {
  // The program on a terminal of its own (a pseudo-terminal), interrupted at the prompt.
  test::ProcessOptions options;
  // Passed to Python, and from there to the program, since execv keeps the environment.
  options.env = {{"LUMITRA_DATA_DIR", (tmp_.path() / "data").string()},
                 {"LUMITRA_API_URL", cloud_->url()},
                 {"LUMITRA_SERVER_PUBLIC_KEY", cloud_->key()}};
  // pty.fork makes the pseudo-terminal the child's controlling terminal, so writing byte 3 to the
  // master side raises SIGINT as a key press would. No password option is given, which forces the
  // prompt. The short sleep lets the terminal settings settle after the prompt appears, and the
  // deadline ends the wait for it.
  const auto run = test::run_python_code(R"(
import os, pty, sys, termios, time
pid, master = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], 'sync', '--email', 'cli@example.com'])
seen = b''
deadline = time.time() + 20
while b'Account password: ' not in seen and time.time() < deadline:
    seen += os.read(master, 1024)
time.sleep(0.2)
echo_at_prompt = bool(termios.tcgetattr(master)[3] & termios.ECHO)
os.write(master, b'\x03')
_, status = os.waitpid(pid, 0)
echo_after = bool(termios.tcgetattr(master)[3] & termios.ECHO)
print(echo_at_prompt, echo_after, os.WIFSIGNALED(status) and os.WTERMSIG(status))
)",
                                         {LUMITRA_CLI}, options);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Echo is off while the password is typed and back on afterwards. The 2 is SIGINT: the program
  // must die from the signal itself, because a normal exit, whatever its status, would print False
  // there.
  EXPECT_EQ(run.out, "False True 2\n") << "echo at the prompt, after Ctrl-C, the signal";
}

}  // namespace
}  // namespace lumitra
