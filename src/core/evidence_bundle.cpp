/*
 * Packs the evidence behind one verification into a ZIP archive built in memory, then puts that
 * archive on disk. The explaining text from bundle_readme, the caller's records and the checker
 * script held here as a string become members; libzip writes them into a memory buffer, and the
 * finished bytes are read back from it. The disk is touched only once the whole archive exists.
 * The script finds its input by file name, so a renamed member has to be changed in the script and
 * in the README text as well.
 */
#include "core/evidence_bundle.hpp"

#include <unistd.h>
#include <zip.h>

#include <memory>
#include <string_view>

#include "core/errors.hpp"
#include "core/file_io.hpp"
#include "core/json.hpp"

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
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def canonical(value):
    # Keys sorted, no spaces, text as UTF-8: the exact bytes that were signed.
    return json.dumps(value, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False).encode("utf-8")


def load(name):
    with open(name, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def signed_by(key_text, record):
    try:
        key = Ed25519PublicKey.from_public_bytes(
            base64.urlsafe_b64decode(key_text.strip().encode("ascii")))
        body = {k: v for k, v in record.items() if k != "signature"}
        key.verify(base64.urlsafe_b64decode(record["signature"].encode("ascii")),
                   canonical(body))
        return True
    except (InvalidSignature, KeyError, ValueError, TypeError, AttributeError):
        return False


def main():
    what = sys.argv[1] if len(sys.argv) == 2 else ""
    manifest = load("manifest.json")
    if not isinstance(manifest, dict):
        manifest = {}
    if what == "manifest":
        ok = signed_by(manifest.get("public_key", ""), manifest)
        print("Manifest signature: " + ("VALID" if ok else "NOT VALID"))
    elif what == "receipt":
        receipt = load("receipt.json")
        with open("server_public_key.txt", encoding="ascii") as f:
            server_key = f.read()
        ok = (isinstance(receipt, dict) and signed_by(server_key, receipt)
              and receipt.get("format") == "LumitraRegistrationReceipt"
              and receipt.get("version") == 1
              and receipt.get("twin_id") == manifest.get("twin_id")
              and receipt.get("manifest_sha256") == hashlib.sha256(canonical(manifest)).hexdigest())
        print("Receipt signature and binding to the manifest: " + ("VALID" if ok else "NOT VALID"))
    else:
        print("usage: python3 check_signatures.py manifest|receipt")
        sys.exit(2)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
)PY";

// Discarding frees the archive without writing anything, which is right for every early exit; the
// success path must go through zip_close and then release the pointer.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
// Drops one reference rather than destroying outright: libzip counts the users of a source, and
// the archive may still hold its own.
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Turns a libzip error into an OperationError such as "Could not make the evidence bundle:
// closing: ...". The error may be the local one or one owned by an archive or source, so the throw
// must come while that owner is still alive.
[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
  const std::string message = "Could not make the evidence bundle: " + what + ": " +
                              zip_error_strerror(error);
  // The message is copied first because zip_error_strerror returns text that can belong to the
  // error object and is gone after this call.
  zip_error_fini(error);
  throw OperationError(message);
}

}  // namespace

// Builds the text in the order the members are packed. Member names are written out literally here
// instead of taken from the BUNDLE_ constants, so the two must be kept equal by hand.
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
  // Same test as in make_evidence_bundle, so the README describes a tamper map exactly when the
  // archive contains one.
  if (!b.tamper_map_png.empty()) {
    text += "tamper_map.png\n"
            "  The verified file with the blocks the integrity analysis found changed tinted red,\n"
            "  and regions that differ from the Twin file by more than re-encoding explains\n"
            "  outlined in yellow. It shows where pixels differ, not why or by whom.\n\n";
  }
  text += "check_signatures.py\n"
          "  A short script that checks both signatures. Read it before you run it.\n\n";
  // The two commands and exit statuses below repeat what the script's main() accepts and returns;
  // change them together.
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

// Prepares every member's bytes first, then adds them to the archive, closes it and reads the
// result. Any libzip failure leaves through fail, and the smart pointers release the archive and
// the buffer.
Bytes make_evidence_bundle(const EvidenceBundle& b) {
  JsonObject file;
  file.set("name", b.file_name);
  file.set("sha256", b.file_sha256);
  const std::string readme = bundle_readme(b);
  const std::string file_text = write_json(Json(std::move(file)), JsonFormat::pretty()) + "\n";
  // The newline only makes it a proper text file; the script strips whitespace before decoding the
  // key.
  const std::string key_text = b.server_public_key + "\n";
  struct Member {
    const char* name;
    const void* data;
    std::size_t size;
  };
  // Each entry borrows its bytes, so readme, file_text, key_text and the caller's bundle must stay
  // unchanged until zip_close has run. Verdict, manifest and receipt go in exactly as given,
  // without being parsed or formatted again.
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
  // Added after the optional map so that the script stays the last member, as in the README.
  members.push_back({BUNDLE_CHECKER, kChecker.data(), kChecker.size()});

  zip_error_t error;
  zip_error_init(&error);
  // An empty in-memory source that libzip grows as it writes. It is declared before the archive,
  // so on an exception the archive is destroyed first and the buffer after it.
  std::unique_ptr<zip_source_t, SourceFreer> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) fail("buffer", &error);
  // ZIP_TRUNCATE starts a new archive instead of trying to parse the empty buffer as an existing
  // one. On success the archive takes over the reference passed in.
  std::unique_ptr<zip_t, ArchiveCloser> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) fail("archive", &error);
  // The archive holds a reference now; keep ours to read the result after closing.
  zip_source_keep(buffer.get());
  // A fixed time (2000-01-01): the same evidence gives the same bytes.
  constexpr time_t kStamp = 946684800;
  for (const Member& m : members) {
    // The final 0 tells libzip not to free the data, and it is not copied either: the bytes are
    // read only when zip_close compresses them.
    zip_source_t* source = zip_source_buffer(archive.get(), m.data, m.size, 0);
    if (source == nullptr) fail(m.name, zip_get_error(archive.get()));
    const zip_int64_t index = zip_file_add(archive.get(), m.name, source, ZIP_FL_ENC_UTF_8);
    // zip_file_add takes ownership of the source only when it succeeds, so on failure it must be
    // freed here. After success, freeing it would release it twice.
    if (index < 0) {
      zip_source_free(source);
      fail(m.name, zip_get_error(archive.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_mtime(archive.get(), at, kStamp, 0) != 0) {
      fail(m.name, zip_get_error(archive.get()));
    }
  }
  // The actual compressing and writing happens here, so errors in earlier steps' data can first
  // appear now. A failed close leaves the archive allocated, and the unique_ptr then discards it.
  if (zip_close(archive.get()) != 0) fail("closing", zip_get_error(archive.get()));
  archive.release();  // closed and freed by zip_close

  Bytes out;
  // The buffer can still be opened because of the extra reference kept above; without it, closing
  // the archive would have freed the source.
  if (zip_source_open(buffer.get()) != 0) fail("reading", zip_source_error(buffer.get()));
  for (;;) {
    // Reads until a count of 0, so the size need not be known. An archive of 150000 bytes could
    // arrive as 65536, 65536 and 18928 bytes, then 0.
    std::uint8_t chunk[65536];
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

// The archive is made completely before any file is involved, so a failure in libzip leaves an
// existing file at the path as it was.
void write_evidence_bundle(const EvidenceBundle& bundle, const std::filesystem::path& path) {
  const Bytes archive = make_evidence_bundle(bundle);
  std::filesystem::path temporary = path;
  // Appends to the whole file name without a separator: "case.zip" in process 4242 gives
  // "case.zip.4242.partial" in the same directory. The process number keeps two running programs
  // from sharing a temporary file.
  temporary += "." + std::to_string(::getpid()) + ".partial";
  replace_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()),
      FileMode::system_default(), temporary);
}

}  // namespace lumitra::evidence
