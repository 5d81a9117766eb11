/*
 * Gathers the evidence behind one verdict about a file and a registered Twin, packs it into a ZIP
 * archive, and can check the signatures of the records in it. Data runs from a verdict record and
 * the registry through a picture comparison into an EvidenceBundle of finished texts and PNGs;
 * that bundle is turned into archive bytes in memory, and only then written to disk. An empty
 * optional field means its member is left out, and the README, the archive and the list of names
 * each apply that test for themselves, so they must change together. The signature check here
 * follows the same rules as the Python script embedded for the recipient, so a change to one has
 * to be made in the other.
 */
#include "core/verification/evidence_bundle.hpp"

#include <unistd.h>
#include <zip.h>

#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "core/evidence/integrity.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/handle.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/rounding.hpp"
#include "core/foundation/text.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"

namespace lumitra::evidence {
namespace {

// Checks both signatures with nothing but Python 3 and `cryptography`. The canonical form is
// Python's own json.dumps with sorted keys, no spaces and UTF-8 kept: byte for byte the form
// the signatures were made over.
constexpr std::string_view kChecker = R"PY(#!/usr/bin/env python3
"""Checks the two signatures of this evidence bundle.

    python3 check_signatures.py manifest   the owner's signature on manifest.json
    python3 check_signatures.py receipt    the server's signature on receipt.json, and that
                                           the receipt names exactly this manifest

Run it in the folder holding the unpacked bundle. Needs Python 3 and the `cryptography`
package. Prints the result and exits with 0 when the signature is valid, 1 when it is not.
A record that names one member twice, or whose key or signature text is not plain URL-safe
base64 with its padding, is NOT VALID: another reader could see other values than the ones
that were signed.
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

URLSAFE = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


class NotValid(ValueError):
    pass


def canonical(value):
    # Keys sorted, no spaces, text as UTF-8: the exact bytes that were signed.
    return json.dumps(value, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False).encode("utf-8")


def unique_members(pairs):
    # json.loads would keep the last of two equal names; a reader keeping the first would see
    # another record than the one that was signed.
    record = {}
    for name, value in pairs:
        if name in record:
            raise NotValid("member named twice: " + name)
        record[name] = value
    return record


def load(name):
    with open(name, "rb") as f:
        return json.loads(f.read().decode("utf-8"), object_pairs_hook=unique_members)


def strict_base64(text):
    # Only the URL-safe alphabet, complete padding at the end, and exactly the text that
    # encoding the bytes again gives: the decoder would otherwise skip what it does not know.
    if not isinstance(text, str) or not text or len(text) % 4 != 0:
        raise NotValid("not base64")
    body = text.rstrip("=")
    if len(text) - len(body) > 2 or any(c not in URLSAFE for c in body):
        raise NotValid("not base64")
    data = base64.urlsafe_b64decode(text.encode("ascii"))
    if base64.urlsafe_b64encode(data).decode("ascii") != text:
        raise NotValid("not base64")
    return data


def signed_by(key_text, record):
    try:
        key = Ed25519PublicKey.from_public_bytes(strict_base64(key_text))
        body = {k: v for k, v in record.items() if k != "signature"}
        key.verify(strict_base64(record["signature"]), canonical(body))
        return True
    except (InvalidSignature, KeyError, ValueError, TypeError, AttributeError):
        return False


def is_one(value):
    return (type(value) is int and value == 1) or (type(value) is float and value == 1.0)


def check(what):
    manifest = load("manifest.json")
    if not isinstance(manifest, dict):
        return False
    if what == "manifest":
        return signed_by(manifest.get("public_key"), manifest)
    receipt = load("receipt.json")
    with open("server_public_key.txt", encoding="ascii") as f:
        server_key = f.read()
    if server_key.endswith("\n"):
        server_key = server_key[:-1]
    return (isinstance(receipt, dict) and signed_by(server_key, receipt)
            and receipt.get("format") == "LumitraRegistrationReceipt"
            and is_one(receipt.get("version"))
            and isinstance(receipt.get("twin_id"), str)
            and receipt.get("twin_id") == manifest.get("twin_id")
            and receipt.get("manifest_sha256") == hashlib.sha256(canonical(manifest)).hexdigest())


def main():
    what = sys.argv[1] if len(sys.argv) == 2 else ""
    labels = {"manifest": "Manifest signature: ",
              "receipt": "Receipt signature and binding to the manifest: "}
    if what not in labels:
        print("usage: python3 check_signatures.py manifest|receipt")
        sys.exit(2)
    try:
        ok = check(what)
    except (ValueError, UnicodeError, OSError):
        ok = False
    print(labels[what] + ("VALID" if ok else "NOT VALID"))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
)PY";

using Archive = Handle<zip_t, zip_discard>;
using ZipSource = Handle<zip_source_t, zip_source_free>;

// Builds the message before zip_error_fini, because that call frees the text zip_error_strerror
// may point to. The error passed in is finished here, so a caller must not read it afterwards.
[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
  const std::string message = "Could not make the evidence bundle: " + what + ": " +
                              zip_error_strerror(error);
  zip_error_fini(error);
  throw OperationError(message);
}

}  // namespace

// The optional sections depend on the same emptiness tests as the members in make_evidence_bundle.
// If the two drift apart, the README describes a file that is not in the archive, or leaves one
// unexplained.
std::string bundle_readme(const EvidenceBundle& b) {
  std::string text;
  text += "Evidence bundle for \"" + b.file_name + "\"\n";
  text += "Compared with the registered Twin " + b.twin_id + "\n\n";
  text += "What each file is, what it shows and what it does not\n";
  text += "-----------------------------------------------------\n\n";
  text += "verified_file.json\n"
          "  The name of the file that was verified and the SHA-256 digest of its bytes. Compute\n"
          "  the digest of the file you hold (for example: sha256sum FILE) and compare: when they\n"
          "  are equal, this bundle is about exactly that file. It says nothing about who made it.\n\n";
  text += "verdict.json\n"
          "  The verdict exactly as the Verify page showed it. It describes how much the file\n"
          "  resembles the Twin (scores, watermark, changed blocks). It is the application's\n"
          "  judgement, not a signed statement: nobody's signature covers it.\n\n";
  text += "manifest.json\n"
          "  The Twin's manifest as it was written when the Twin was made: fingerprints, a digest\n"
          "  of the Twin's pixels, the usage policy and the owner's public key, signed with the\n"
          "  owner's Ed25519 key. A valid signature shows that the manifest has not changed since\n"
          "  it was signed by whoever holds that key. It does not show who that person is.\n\n";
  text += "receipt.json\n"
          "  The registration receipt the cloud service returned, signed with the service's key.\n"
          "  A valid receipt shows that the service registered exactly this manifest (it names the\n"
          "  manifest's SHA-256) for this Twin ID, for the account named in it, at the time it\n"
          "  states. It does not show that the account holder made the original picture.\n\n";
  text += "server_public_key.txt\n"
          "  The service's public key this application trusts (fixed in the program). A key that\n"
          "  comes inside a bundle proves nothing by itself: compare it with the key the service\n"
          "  publishes before you rely on the receipt check.\n\n";
  if (!b.tamper_map_png.empty()) {
    text += "tamper_map.png\n"
            "  The verified file with the blocks the integrity analysis found changed tinted red,\n"
            "  and regions that differ from the Twin file by more than re-encoding explains\n"
            "  outlined in yellow. It shows where pixels differ, not why or by whom.\n\n";
  }
  if (!b.comparison_text.empty()) {
    text += "full_resolution_comparison.json\n"
            "  The comparison of the verified file with the Twin file, pixel by pixel: whether the\n"
            "  two could be compared (and why not), the regions that differ by more than\n"
            "  re-encoding explains, in the Twin's pixels (x, y, width, height), and the number of\n"
            "  blocks the integrity analysis found changed.\n\n";
  }
  // The gain is printed from the constant, so the text follows when DIFFERENCE_GAIN changes.
  if (!b.difference_png.empty()) {
    text += "difference.png\n"
            "  The absolute difference between the verified file and the Twin file, brightened\n"
            "  " + std::to_string(DIFFERENCE_GAIN) + " times: black where they agree.\n\n";
  }
  text += "check_signatures.py\n"
          "  A short script that checks both signatures. Read it before you run it.\n\n";
  text += "Checking the signatures yourself\n"
          "--------------------------------\n\n"
          "You need Python 3 and its cryptography package, nothing from this application\n"
          "(on Debian or Ubuntu: apt install python3 python3-cryptography). Unpack the bundle,\n"
          "open a terminal in the unpacked folder and run:\n\n"
          "    python3 check_signatures.py manifest\n"
          "    python3 check_signatures.py receipt\n\n"
          "Each prints VALID and exits with status 0 when the signature holds, or prints NOT VALID\n"
          "and exits with status 1. The manifest is checked with the public key written inside it;\n"
          "the receipt with server_public_key.txt, and it must also name this manifest's digest and\n"
          "Twin ID. Changing a single byte of a signed member makes the check fail.\n\n";
  text += "Limits\n"
          "------\n\n"
          "A watermark, an ID marker or a visual resemblance alone is not proof of provenance,\n"
          "authorship, infringement or AI morphing. The signatures show that records are\n"
          "unchanged and were registered; they do not show how a copy was made or used.\n";
  return text;
}

// Refuses a verdict that does not parse or that export_refusal rejects, then lays out the members
// and lets libzip build the archive in memory. The verdict is parsed only for this test: the
// member holds verdict_text byte for byte, not a rewritten form.
Bytes make_evidence_bundle(const EvidenceBundle& b) {
  std::optional<Json> verdict;
  try {
    verdict = parse_json(b.verdict_text);
  } catch (const Error&) {
    throw InvalidInput("The verdict to export is not a verdict record");
  }
  if (const std::string refusal = export_refusal(*verdict); !refusal.empty()) {
    throw InvalidInput(refusal);
  }
  JsonObject file;
  file.set("name", b.file_name);
  file.set("sha256", b.file_sha256);
  const std::string readme = bundle_readme(b);
  const std::string file_text = write_json(Json(std::move(file)), JsonFormat::pretty()) + "\n";
  const std::string key_text = b.server_public_key + "\n";
  // A view, not a copy: data points into the bundle, into one of the local strings above or into
  // the embedded script. They all have to stay alive and unchanged until zip_close has run.
  struct Member {
    const char* name;
    const void* data;
    std::size_t size;
  };
  // The order here is the order in the archive, and bundle_member_names repeats it. A bundle with
  // a tamper map but no comparison or difference picture has 6 + 1 + 1 = 8 members, with the
  // checker script last.
  std::vector<Member> members = {
      {BUNDLE_README, readme.data(), readme.size()},
      {BUNDLE_FILE, file_text.data(), file_text.size()},
      {BUNDLE_VERDICT, b.verdict_text.data(), b.verdict_text.size()},
      {BUNDLE_MANIFEST, b.manifest_text.data(), b.manifest_text.size()},
      {BUNDLE_RECEIPT, b.receipt_text.data(), b.receipt_text.size()},
      {BUNDLE_SERVER_KEY, key_text.data(), key_text.size()},
  };
  if (!b.tamper_map_png.empty()) {
    members.push_back({BUNDLE_TAMPER_MAP, b.tamper_map_png.data(), b.tamper_map_png.size()});
  }
  if (!b.comparison_text.empty()) {
    members.push_back({BUNDLE_COMPARISON, b.comparison_text.data(), b.comparison_text.size()});
  }
  if (!b.difference_png.empty()) {
    members.push_back({BUNDLE_DIFFERENCE, b.difference_png.data(), b.difference_png.size()});
  }
  members.push_back({BUNDLE_CHECKER, kChecker.data(), kChecker.size()});

  zip_error_t error;
  zip_error_init(&error);
  // An empty memory buffer that libzip writes the archive into, so no file is touched at this
  // stage.
  ZipSource buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) fail("buffer", &error);
  // On success the archive takes over the caller's reference to the buffer, while the handle above
  // still expects to free one. The extra zip_source_keep evens this out; without it the buffer
  // would be gone after zip_close, before its bytes are read back.
  Archive archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) fail("archive", &error);
  // The archive holds a reference now; keep ours to read the result after closing.
  zip_source_keep(buffer.get());
  // A fixed time (2000-01-01): the same evidence gives the same bytes.
  constexpr time_t kStamp = 946684800;
  for (const Member& m : members) {
    // The last argument, 0, tells libzip not to free the data, which belongs to the bundle or to
    // the locals above. libzip does not copy it either.
    zip_source_t* source = zip_source_buffer(archive.get(), m.data, m.size, 0);
    if (source == nullptr) fail(m.name, zip_get_error(archive.get()));
    // A successful add hands the source over to the archive. After a failure it still belongs to
    // the caller, hence the zip_source_free in the error branch and nowhere else.
    const zip_int64_t index = zip_file_add(archive.get(), m.name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail(m.name, zip_get_error(archive.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // Both settings belong to the entry just added and are applied when the archive is written.
    // Without the fixed time, two exports of the same evidence would differ in their entry
    // timestamps.
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_mtime(archive.get(), at, kStamp, 0) != 0) {
      fail(m.name, zip_get_error(archive.get()));
    }
  }
  // The members are read and compressed here, not in the loop above, so a failure of that work
  // first shows at this call. A failed zip_close leaves the archive open, and its handle then
  // discards it; after a success the handle must let go, or the archive would be freed twice.
  if (zip_close(archive.get()) != 0) fail("closing", zip_get_error(archive.get()));
  archive.release();  // closed and freed by zip_close

  Bytes out;
  // Reading can start only now, because the buffer receives the finished archive during zip_close.
  if (zip_source_open(buffer.get()) != 0) fail("reading", zip_source_error(buffer.get()));
  for (;;) {
    std::uint8_t chunk[65536];
    // Reads at most 65536 bytes at a time until libzip reports 0 for the end. An archive of 150000
    // bytes can arrive as 65536, 65536 and 18928.
    const zip_int64_t got = zip_source_read(buffer.get(), chunk, sizeof chunk);
    if (got < 0) {
      zip_source_close(buffer.get());
      fail("reading", zip_source_error(buffer.get()));
    }
    if (got == 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  zip_source_close(buffer.get());
  zip_error_fini(&error);
  return out;
}

// Gives the names without building the archive, in the order make_evidence_bundle writes them. It
// looks only at which optional fields are empty and does not check the verdict, so it also answers
// for a bundle that could not be exported.
std::vector<std::string> bundle_member_names(const EvidenceBundle& b) {
  std::vector<std::string> names = {BUNDLE_README,  BUNDLE_FILE,    BUNDLE_VERDICT,
                                    BUNDLE_MANIFEST, BUNDLE_RECEIPT, BUNDLE_SERVER_KEY};
  if (!b.tamper_map_png.empty()) names.emplace_back(BUNDLE_TAMPER_MAP);
  if (!b.comparison_text.empty()) names.emplace_back(BUNDLE_COMPARISON);
  if (!b.difference_png.empty()) names.emplace_back(BUNDLE_DIFFERENCE);
  names.emplace_back(BUNDLE_CHECKER);
  return names;
}

namespace {

// A value that is no object, a missing member, a member that is not a string and an empty string
// all give the empty string. Callers therefore need only one test, but cannot tell these cases
// apart.
std::string text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  const Json* value = object.find(name);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// The error_code overload turns a failing lookup, such as a directory that may not be searched,
// into false instead of an exception.
bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Returns a reference into the record, or to a shared null value when there is no integrity
// object. The record must therefore outlive the result, and a temporary must not be passed.
const Json& integrity_of(const Json& record) {
  static const Json none;
  const Json* integrity = record.is_object() ? record.find("integrity") : nullptr;
  return integrity != nullptr && integrity->is_object() ? *integrity : none;
}

}  // namespace

// An empty result means the export may go ahead; otherwise it is the sentence to show. Only the
// status is judged: one that is missing or not a string is refused, while a status not named here
// passes, even without a Twin ID. An UNAVAILABLE record gives "The verdict names no registered
// Twin (UNAVAILABLE): there is no evidence to export."
std::string export_refusal(const Json& record) {
  const std::string status = text_member(record, "status");
  if (status == "INCONCLUSIVE") {
    return "No registered Twin matches this file (the verdict is INCONCLUSIVE): there is no "
           "evidence about a Twin to export.";
  }
  if (status.empty() || status == "UNVERIFIED" || status == "UNAVAILABLE") {
    return "The verdict names no registered Twin" +
           (status.empty() ? std::string() : " (" + status + ")") + ": there is no evidence to export.";
  }
  return {};
}

// Goes through the preconditions in order and stops at the first that fails, leaving the cause in
// comparison.reason and the pictures unset. These cases are results, not exceptions, so a caller
// has to look at the reason and at the picture widths. With pictures false the decoding and
// comparison still run, but no display pictures are made.
VerdictEvidence gather_verdict_evidence(const std::filesystem::path& file, const Json& record,
                                        Registry& registry, bool pictures) {
  VerdictEvidence ev;
  FullResolutionComparison& cmp = ev.comparison;
  ev.twin_id = text_member(record, "twin_id");
  if (ev.twin_id.empty()) {
    cmp.reason = "The verdict names no Twin";
    return ev;
  }
  const std::optional<AssetView> view = registry.get_asset(ev.twin_id);
  if (!view) {
    cmp.reason = "The Twin is not in the registry";
    return ev;
  }
  // Set before the media type is tested, so that a caller can tell a Twin that is not a picture
  // from a picture whose comparison failed. collect_evidence_bundle relies on this.
  ev.media_type = view->media_type;
  ev.twin_path = view->twin_path;
  if (ev.media_type != "image") {
    cmp.reason = "The Twin is not a picture";
    return ev;
  }
  if (!regular_file_at(ev.twin_path)) {
    cmp.reason = "The Twin file is not on disk";
    return ev;
  }
  // Set before anything is decoded, so the record can tell a Twin file that is missing from one
  // that is there but cannot be read.
  cmp.twin_file_on_disk = true;
  RgbImage picture;
  try {
    picture = decode_image(file);
  } catch (const std::exception&) {
    cmp.reason = "The file cannot be read as a picture";
    return ev;
  }
  cmp.file_width = picture.width;
  cmp.file_height = picture.height;
  RgbImage twin;
  try {
    twin = decode_image(ev.twin_path);
  } catch (const std::exception&) {
    // There is deliberately no return here: the verified file did decode, and its evidence picture
    // can be made without the Twin. The tests for twin.width > 0 below skip whatever needs both
    // pictures.
    cmp.reason = "The Twin file cannot be read as a picture";
  }
  cmp.twin_width = twin.width;
  cmp.twin_height = twin.height;
  if (twin.width > 0) {
    cmp.outline = outline_differences(picture, twin);
    cmp.compared = cmp.outline.compared;
    // The sizes become the reason, for example "The file is 800x600 pixels, the Twin 1024x768".
    if (!cmp.compared) {
      cmp.reason = "The file is " + std::to_string(picture.width) + "x" +
                   std::to_string(picture.height) + " pixels, the Twin " +
                   std::to_string(twin.width) + "x" + std::to_string(twin.height);
    }
  }
  if (!pictures) return ev;
  const Json& integrity = integrity_of(record);
  // A different picture is not an edited Twin: nothing is tinted or outlined on it.
  const bool different = is_different_picture(integrity, &cmp.outline);
  static const Json no_analysis;
  // A copy, because only the drawing loses its regions. The outline in the comparison stays
  // complete, so comparison_record can still list regions that the picture does not show.
  DifferenceOutline shown_outline = cmp.outline;
  if (different) shown_outline.regions.clear();
  // Has to come before the difference is taken below, which overwrites the pixels of the verified
  // file.
  ev.tamper_map = evidence_picture(picture, different ? no_analysis : integrity, shown_outline);
  if (twin.width > 0) {
    ev.twin_picture = fit_for_display(twin);
    // The difference is taken at full size and only then fitted for display. This reuses the
    // memory of the decoded file instead of holding a third full-size picture; from here on,
    // picture holds differences.
    absolute_difference_in_place(picture, twin);  // the file is not needed any more
    ev.difference = fit_for_display(picture);
  }
  return ev;
}

// Joins two sources: sizes, outline and regions come from the comparison made now, while the
// integrity status and changed blocks come from the verdict record. The two arguments should
// therefore concern the same file and Twin.
Json comparison_record(const FullResolutionComparison& c, const Json& record) {
  const Json& integrity = integrity_of(record);
  JsonObject out;
  out.set("twin_file_on_disk", c.twin_file_on_disk);
  out.set("compared", c.compared);
  // Written as null when there is nothing to explain, so the member is present in either case. The
  // integrity status below is treated the same way.
  out.set("reason", c.reason.empty() ? Json() : Json(c.reason));
  out.set("file_width", c.file_width);
  out.set("file_height", c.file_height);
  out.set("twin_width", c.twin_width);
  out.set("twin_height", c.twin_height);
  const std::string integrity_status = text_member(integrity, "status");
  out.set("integrity_status", integrity_status.empty() ? Json() : Json(integrity_status));
  out.set("changed_blocks", changed_block_count(integrity));
  out.set("different_picture", is_different_picture(integrity, &c.outline));
  // Tied to compared, so that two pictures that could not be compared are not reported as
  // differing throughout.
  out.set("differs_throughout", c.compared && c.outline.differs_throughout);
  out.set("noise_level", round_places(c.outline.noise_level, 3));
  out.set("threshold", round_places(c.outline.threshold, 3));
  out.set("tiles", c.outline.tiles);
  out.set("differing_tiles", c.outline.differing_tiles);
  JsonArray regions;
  // Boxes are held by their edges but written as a corner with a size. With the usual exclusive
  // right edge, left 16 and right 48 would give x 16 and width 32.
  for (const PixelBox& b : c.outline.regions) {
    regions.push_back(JsonObject{{"x", b.left}, {"y", b.top}, {"width", b.width()},
                                 {"height", b.height()}});
  }
  out.set("regions", std::move(regions));
  return out;
}

// Reads the file, the registry and the manifest anew instead of relying on what the verdict saw.
// The record and verdict_text must be the same verdict: the record steers what is gathered, the
// text is what gets exported, and the two are not compared here.
EvidenceBundle collect_evidence_bundle(const std::filesystem::path& file, const Json& record,
                                       const std::string& verdict_text, Registry& registry) {
  if (const std::string refusal = export_refusal(record); !refusal.empty()) {
    throw InvalidInput(refusal);
  }
  // export_refusal looks only at the status, so a record with an acceptable status but no Twin ID
  // gets this far and has to be stopped here.
  if (text_member(record, "twin_id").empty()) {
    throw InvalidInput("The verdict names no registered Twin: there is no evidence to export.");
  }
  EvidenceBundle bundle;
  // A file name on disk can hold bytes that are not UTF-8, while this name goes into JSON and into
  // the README.
  bundle.file_name = valid_utf8(file.filename().string());
  bundle.file_sha256 = sha256_file(file);
  bundle.twin_id = text_member(record, "twin_id");
  bundle.verdict_text = verdict_text;
  const std::optional<AssetView> view = registry.get_asset(bundle.twin_id);
  // The Twin can have been removed between the verdict and the export. Without its row there is no
  // manifest path and no receipt, so the export ends here.
  if (!view) throw MissingFile("The Twin " + bundle.twin_id + " is no longer in the registry.");
  bundle.manifest_text = read_manifest_file_text(view->manifest_path);
  bundle.receipt_text = view->receipt_json;
  // The key fixed in the build, the one every receipt was checked against.
  bundle.server_public_key = registry.configuration().pinned_server_public_key;
  const VerdictEvidence ev = gather_verdict_evidence(file, record, registry, true);
  // A width of 0 stands for a picture that was not made. The PNG field then stays empty, and the
  // member is left out of the archive.
  if (ev.tamper_map.width > 0) bundle.tamper_map_png = encode_png(ev.tamper_map);
  if (ev.difference.width > 0) bundle.difference_png = encode_png(ev.difference);
  // Written for every picture Twin, even when no comparison was possible, so that the bundle
  // carries the reason. Other media get no such member.
  if (ev.media_type == "image") {
    bundle.comparison_text =
        write_json(comparison_record(ev.comparison, record), JsonFormat::pretty()) + "\n";
  }
  return bundle;
}

namespace {

// Walks a JSON text that parse_json accepted and looks for a name given twice in one object.
class DuplicateScan {
 public:
  // Keeps only a view, so the text must outlive the scan. The scan does not report malformed
  // input; parse_json has to accept the text first.
  explicit DuplicateScan(std::string_view text) : t_(text) {}
  bool found() {
    value();
    return duplicate_;
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  std::string_view literal() {  // a string literal with its quotes
    const std::size_t start = i_++;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;
    return t_.substr(start, i_ - start);
  }
  // Moves i_ past one value, calling itself for nested ones. Once a duplicate is found, every
  // level stops early and i_ no longer marks a useful place, so only the flag counts from then on.
  void value() {
    ws();
    if (i_ >= t_.size() || duplicate_) return;
    const char c = t_[i_];
    if (c == '{') {
      ++i_;
      // Each object has its own set: {"a":{"a":1}} is accepted, while {"a":1,"a":2} is a
      // duplicate.
      std::set<std::string> names;
      ws();
      if (i_ < t_.size() && t_[i_] == '}') {
        ++i_;
        return;
      }
      while (i_ < t_.size() && !duplicate_) {
        ws();
        // The decoded name: "\u0041" and "A" are one name.
        const Json name = parse_json(literal());
        if (!names.insert(name.as_string()).second) duplicate_ = true;
        ws();
        ++i_;  // ':'
        value();
        ws();
        // The increment consumes the separator in either case: a closing brace ends the object, a
        // comma leads to the next name. The array branch works the same way.
        if (i_ < t_.size() && t_[i_++] == '}') return;
      }
    } else if (c == '[') {
      ++i_;
      ws();
      if (i_ < t_.size() && t_[i_] == ']') {
        ++i_;
        return;
      }
      while (i_ < t_.size() && !duplicate_) {
        value();
        ws();
        if (i_ < t_.size() && t_[i_++] == ']') return;
      }
    } else if (c == '"') {
      literal();
    } else {
      // Numbers, true, false and null need no decoding, so they are skipped up to the next
      // delimiter, which stays for the caller to consume.
      while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
             t_[i_] != '\n' && t_[i_] != '\t' && t_[i_] != '\r') {
        ++i_;
      }
    }
  }
  std::string_view t_;
  std::size_t i_ = 0;
  bool duplicate_ = false;
};

// URL-safe base64 exactly as this system writes it, or nothing.
std::optional<Bytes> strict_base64(const Json* text) {
  // Takes a pointer so that the result of find can be passed directly; a missing member is then
  // simply not valid.
  if (text == nullptr || !text->is_string() || text->as_string().empty()) return std::nullopt;
  try {
    Bytes data = b64d_strict_urlsafe(text->as_string());
    // Encoding again catches texts that stand for the same bytes in another spelling. "QQ==" is
    // the one form of the byte 0x41; "QR==" differs only in unused bits, would come back as "QQ=="
    // and is refused.
    if (b64e(data) != text->as_string()) return std::nullopt;
    return data;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Parses a record and refuses repeated names, since two readers could pick different values for
// the same name and so disagree about what was signed.
std::optional<Json> signed_record(std::string_view text) {
  try {
    Json value = parse_json(text);
    if (!value.is_object() || has_duplicate_members(text)) return std::nullopt;
    return value;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Accepts the integer 1 and the double 1.0, like is_one in the embedded script. The string "1" and
// the value true do not count.
bool equals_one(const Json* value) {
  return value != nullptr && ((value->is_int() && value->as_int().digits() == "1") ||
                              (value->is_double() && value->as_double() == 1.0));
}

}  // namespace

// Text that does not parse gives false, so false alone does not mean the text is valid JSON;
// signed_record parses first for that reason.
bool has_duplicate_members(std::string_view json_text) {
  try {
    parse_json(json_text);
    return DuplicateScan(json_text).found();
  } catch (const Error&) {
    return false;
  }
}

// Gives two separate verdicts and reports failures through them instead of throwing. An unreadable
// manifest ends the check for both, because a receipt counts only together with the manifest it
// names; an unreadable receipt leaves the manifest's result standing.
SignatureCheck check_bundle_signatures(std::string_view manifest_text,
                                       std::string_view receipt_text,
                                       std::string_view server_key_text) {
  SignatureCheck out;
  try {
    const std::optional<Json> manifest = signed_record(manifest_text);
    if (!manifest) return out;
    out.manifest_valid = strict_base64(manifest->find("public_key")) &&
                         strict_base64(manifest->find("signature")) && verify_manifest(*manifest);

    const std::optional<Json> receipt = signed_record(receipt_text);
    if (!receipt) return out;
    // Removes the one newline that make_evidence_bundle adds after the key. A second one would
    // stay and make the strict base64 test fail.
    if (server_key_text.ends_with('\n')) server_key_text.remove_suffix(1);
    const Json key_text{std::string(server_key_text)};
    const std::optional<Bytes> key = strict_base64(&key_text);
    const std::optional<Bytes> signature = strict_base64(receipt->find("signature"));
    if (!key || !signature) return out;
    // The signature cannot cover itself, so it is taken out of a copy before the canonical bytes
    // are made. The receipt itself keeps it.
    JsonObject body = receipt->as_object();
    body.erase("signature");
    if (!verify(public_from_bytes(*key), canonical_json_bytes(Json(std::move(body))), *signature)) {
      return out;
    }
    const Json* format = receipt->find("format");
    const Json* twin_id = receipt->find("twin_id");
    const Json* manifest_twin = manifest->find("twin_id");
    const Json* digest = receipt->find("manifest_sha256");
    // A good signature is not enough: the receipt must also be of the expected format and version
    // and name this manifest by Twin ID and digest. Otherwise a genuine receipt for another Twin
    // would pass. The digest is taken over the canonical form of the whole manifest, its signature
    // included, so key order and spacing in the file do not affect it.
    out.receipt_valid = format != nullptr && *format == Json("LumitraRegistrationReceipt") &&
                        equals_one(receipt->find("version")) && twin_id != nullptr &&
                        twin_id->is_string() && manifest_twin != nullptr &&
                        *twin_id == *manifest_twin && digest != nullptr &&
                        *digest == Json(canonical_json_hash(*manifest));
  } catch (...) {
    // An exception can arrive after the manifest was already judged. That result is kept, and only
    // the receipt is marked as not valid.
    out.receipt_valid = false;
  }
  return out;
}

// The archive is complete in memory before the target is touched, so a refused verdict or a libzip
// error leaves an existing file as it was.
void write_evidence_bundle(const EvidenceBundle& bundle, const std::filesystem::path& path) {
  const Bytes archive = make_evidence_bundle(bundle);
  std::filesystem::path temporary = path;
  // The temporary name lies in the target's own directory and carries the process ID, so two
  // processes exporting to one path do not share it. For x.zip and process 4321 it is
  // x.zip.4321.partial.
  temporary += "." + std::to_string(::getpid()) + ".partial";
  replace_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()),
      FileMode::system_default(), temporary);
}

}  // namespace lumitra::evidence
