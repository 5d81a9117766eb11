#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "client/http.hpp"
#include "core/foundation/errors.hpp"
#include "monitor/address_policy.hpp"
#include "monitor/safe_fetch.hpp"
#include "support/fetch_bodies.hpp"
#include "support/fetch_seam.hpp"
#include "support/images.hpp"
#include "support/loopback_http.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

using test::LoopbackConnection;
using test::LoopbackHttpServer;
using test::ImageServer;
using test::ServedRequest;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What a call ended with: "" for success, the UnsafeURL message, or the error's category.
template <typename F>
std::string outcome(F&& call) {
  try {
    call();
    return "";
  } catch (const UnsafeURL& e) {
    return e.what();
  } catch (const InvalidInput&) {
    return "invalid input";
  } catch (const HttpStatusError& e) {
    return "status " + std::to_string(e.status());
  } catch (const HttpTransportError& e) {
    switch (e.kind()) {
      case HttpTransportError::Kind::Timeout:
        return "timeout";
      case HttpTransportError::Kind::Tls:
        return "tls";
      default:
        return std::string("transport: ") + e.what();
    }
  }
}

std::string validation(const std::string& url) {
  return outcome([&] { EXPECT_EQ(validate_public_url(url), url); });
}

constexpr const char* kInvalidUrl = "Invalid URL";
constexpr const char* kCredentials = "Only public HTTP(S) URLs without credentials are permitted";
constexpr const char* kPort = "Non-standard network port is blocked";
constexpr const char* kInternal = "Internal hosts are blocked";
constexpr const char* kLookup = "Hostname lookup failed";
constexpr const char* kNoAddress = "Hostname did not resolve";
constexpr const char* kAddress = "Private, loopback, multicast, reserved or link-local address blocked";
constexpr const char* kRedirect = "Redirects are not followed";
constexpr const char* kType = "Unexpected content type";
constexpr const char* kLimit = "Image download limit exceeded";
constexpr const char* kPixels = "Image pixel count exceeds safe limit";

const std::map<std::string, std::vector<std::string>> kNames = {
    {"images.example.com", {"93.184.216.34"}},
    {"v6.example.com", {"2606:4700::6810:85e5"}},
    {"both.example.com", {"93.184.216.34", "2606:4700::6810:85e5"}},
    {"mixed.example.com", {"93.184.216.34", "10.0.0.1"}},
    {"mapped.example.com", {"::ffff:127.0.0.1"}},
    // Names whose only answer is an AAAA record carrying a private IPv4 address, or a public one.
    {"nat64.example.com", {"64:ff9b::a9fe:a9fe"}},
    {"siit.example.com", {"::ffff:0:a00:1"}},
    {"compat.example.com", {"::7f00:1"}},
    {"nat64-public.example.com", {"64:ff9b::5db8:d822"}},
    {"xn--bcher-kva.example", {"93.184.216.34"}},
    {"empty.example.com", {}},
};

TEST(ValidatePublicUrl, ChecksInOrderWithTheirMessages) {
  test::LoopbackFetchOptions options;
  options.names = kNames;
  test::LoopbackFetchScope scope(options);
  const std::string base = "http://images.example.com/";
  struct Case {
    std::string url;
    std::string result;
  };
  const std::vector<Case> cases = {
      // length, counted in characters
      {base + std::string(2048 - base.size(), 'a'), ""},
      {base + std::string(2049 - base.size(), 'a'), kInvalidUrl},
      {base + [&] {
         std::string s;
         for (std::size_t i = base.size(); i < 2048; ++i) s += "\xC3\xA9";  // e-acute
         return s;
       }(), ""},
      {base + "a b.jpg", kInvalidUrl},
      {base + "a\tb.jpg", kInvalidUrl},
      {"", kCredentials},
      // scheme, host and credentials
      {"ftp://images.example.com/a.jpg", kCredentials},
      {"javascript:alert(1)", kCredentials},
      {"http:images.example.com/a.jpg", kCredentials},
      {"http:///a.jpg", kCredentials},
      {"http://:80/a.jpg", kCredentials},
      {"http://user@images.example.com/", kCredentials},
      {"http://user:secret@images.example.com/", kCredentials},
      {"http://@images.example.com/", kCredentials},
      {"http://images.example.com\\@evil.example.com/", kCredentials},
      {"http://evil.example.com\\.images.example.com/", kCredentials},
      {"http://[::1/", kCredentials},
      {"http://images.example.com]/", kCredentials},
      {"ftp://images.example.com:99999/", kCredentials},
      {"HTTPS://IMAGES.EXAMPLE.COM/A.JPG", ""},
      // port
      {"http://images.example.com:22/", kPort},
      {"http://images.example.com:0/", kPort},
      {"http://images.example.com:443/", ""},
      {"https://images.example.com:80/", ""},
      {"http://images.example.com:/", ""},
      {"http://images.example.com:0080/", ""},
      {"http://images.example.com:65536/", "invalid input"},
      {"http://images.example.com:8o/", "invalid input"},
      {"http://images.example.com:-1/", "invalid input"},
      {"http://images.example.com:99999999999999999999/", "invalid input"},
      {"http://printer.local:99999/", "invalid input"},
      // internal names
      {"HTTP://PRINTER.LOCAL./a.jpg", kInternal},
      {"http://db.internal/", kInternal},
      {"http://app.localhost/", kInternal},
      {"http://printer.local../", kInternal},
      {"http://printer\xE3\x80\x82local/", kInternal},  // an ideographic full stop
      // lookup
      {"http://unknown.example.com/", kLookup},
      {"http://empty.example.com/", kNoAddress},
      {"http://%31%32%37.0.0.1/", kLookup},
      {"http://images.example.com%2F/", kLookup},
      {"http://images.example.com./a.jpg", ""},
      {"http://b\xC3\xBC" "cher.example/a.jpg", ""},
      // addresses
      {"http://mixed.example.com/", kAddress},
      {"http://mapped.example.com/", kAddress},
      {"http://v6.example.com/", ""},
      {"http://both.example.com/", ""},
      {"http://10.0.0.1/", kAddress},
      {"http://169.254.169.254/latest/meta-data/", kAddress},
      {"http://100.64.0.1/", kAddress},
      {"http://224.0.0.1/", kAddress},
      {"http://[ff02::1]/", kAddress},
      {"http://[::1]/", kAddress},
      {"http://[::ffff:127.0.0.1]/", kAddress},
      {"http://[::ffff:7f00:1]/", kAddress},
      {"http://[64:ff9b::a9fe:a9fe]/", kAddress},  // NAT64 of the cloud metadata address
      {"http://[64:ff9b::10.0.0.1]/", kAddress},
      {"http://[64:ff9b::7f00:1]/", kAddress},
      {"http://[::127.0.0.1]/", kAddress},
      {"http://[::ffff:0:127.0.0.1]/", kAddress},
      {"http://nat64.example.com/", kAddress},
      {"http://siit.example.com/", kAddress},
      {"http://compat.example.com/", kAddress},
      {"http://[64:ff9b::5db8:d822]/a.jpg", ""},  // NAT64 of 93.184.216.34
      {"http://nat64-public.example.com/a.jpg", ""},
      {"http://[fe80::1%25eth0]/", kAddress},
      {"http://[2606:4700::1%25eth0]/", kAddress},
      {"http://93.184.216.34/a.jpg", ""},
      {"http://[2606:4700::6810:85e5]/a.jpg", ""},
      // numeric forms the resolver reads as 127.0.0.1
      {"http://127.1/", kAddress},
      {"http://0x7f.1/", kAddress},
      {"http://0x7F000001/", kAddress},
      {"http://2130706433/", kAddress},
      {"http://017700000001/", kAddress},
      {"http://0177.0.0.1/", kAddress},
      {"http://0x5d.0xb8.0xd8.0x22/", ""},  // 93.184.216.34
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation(c.url), c.result) << c.url.substr(0, 80);
  }
}

TEST(ValidatePublicUrl, WithoutTheSeamTheSystemResolverIsJudged) {
  // Only names the machine answers itself (the hosts file, numeric forms): no name server.
  EXPECT_EQ(validation("http://localhost/a.jpg"), kAddress);
  EXPECT_EQ(validation("http://LOCALHOST./a.jpg"), kAddress);
  EXPECT_EQ(validation("http://127.0.0.1/a.jpg"), kAddress);
  EXPECT_EQ(validation("http://2130706433/a.jpg"), kAddress);
  EXPECT_EQ(validation("http://0x7f.1/a.jpg"), kAddress);
  EXPECT_EQ(validation("http://017700000001/a.jpg"), kAddress);
  EXPECT_EQ(validation("http://127.1/a.jpg"), kAddress);
  EXPECT_EQ(validation("http://[::ffff:127.0.0.1]/a.jpg"), kAddress);
  EXPECT_EQ(validation("http://[::1]/a.jpg"), kAddress);
  EXPECT_EQ(validation("http://93.184.216.34/a.jpg"), "");
  EXPECT_EQ(outcome([] { fetch_public_image("http://localhost/a.jpg"); }), kAddress);
}

// ---- The address table against Python's ipaddress -------------------------------------------

using Address16 = std::array<std::uint8_t, 16>;

struct Prefix {
  Address16 base{};
  int length = 0;  // over 128 bits
  bool v4 = false;
};

Prefix parse_prefix(std::string_view text) {
  Prefix p;
  std::size_t slash = text.find('/');
  std::string address(text.substr(0, slash));
  p.length = std::stoi(std::string(text.substr(slash + 1)));
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    p.v4 = true;
    p.base[10] = p.base[11] = 0xFF;
    std::memcpy(p.base.data() + 12, &v4, 4);
    p.length += 96;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), p.base.data()), 1) << text;
  }
  return p;
}

Address16 with_host_bits(Address16 a, int length, bool ones) {
  for (int bit = length; bit < 128; ++bit) {
    auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    if (ones) {
      a[bit / 8] |= mask;
    } else {
      a[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
  return a;
}

// a + delta (delta = +1 or -1); false on wrap-around.
bool step(Address16& a, int delta) {
  for (int i = 15; i >= 0; --i) {
    int v = a[i] + delta;
    if (v >= 0 && v <= 255) {
      a[i] = static_cast<std::uint8_t>(v);
      return true;
    }
    a[i] = static_cast<std::uint8_t>(v & 0xFF);
  }
  return false;
}

bool is_v4_mapped(const Address16& a) {
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.data(), prefix, 12) == 0;
}

std::string text_of(const Address16& a, bool as_v4) {
  char out[INET6_ADDRSTRLEN] = {};
  if (as_v4) {
    ::inet_ntop(AF_INET, a.data() + 12, out, sizeof out);
  } else {
    ::inet_ntop(AF_INET6, a.data(), out, sizeof out);
  }
  return out;
}

bool inside(const Address16& a, const Prefix& p) {
  return with_host_bits(a, p.length, false) == with_host_bits(p.base, p.length, false);
}

// Python's judgement of each address, with the registry rows Debian's Python does not know yet
// (or reads as global although the registry leaves them open) applied on top: the table follows
// the registry there.
std::vector<bool> reference_judgements(const std::vector<std::string>& addresses) {
  std::string input;
  for (const auto& a : addresses) input += a + "\n";
  test::ProcessOptions options;
  options.input = input;
  auto result = test::run_python_script("address_reference.py", {}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  const std::map<std::string, bool> newer_rows = {{"192.88.99.0/24", false},
                                                  {"192.88.99.2/32", false},
                                                  {"100:0:0:1::/64", false},
                                                  {"2001:1::3/128", true},
                                                  {"3fff::/20", false},
                                                  {"5f00::/16", false}};
  std::vector<bool> out;
  for (const auto& text : addresses) {
    std::string line;
    if (!std::getline(lines, line)) {
      ADD_FAILURE() << "no judgement for " << text;
      break;
    }
    bool expected = line == "1";
    Address16 a = parse_prefix(text + (text.find(':') == std::string::npos ? "/32" : "/128")).base;
    int best = -1;  // the most specific of those rows decides
    for (const auto& [prefix, global] : newer_rows) {
      Prefix row = parse_prefix(prefix);
      if (inside(a, row) && row.length > best) {
        best = row.length;
        expected = global;
      }
    }
    out.push_back(expected);
  }
  return out;
}

TEST(AddressPolicy, AgreesWithPythonAtEveryBlockBoundary) {
  std::vector<std::string> addresses;
  for (const auto& block : special_address_blocks()) {
    Prefix p = parse_prefix(block.prefix);
    Address16 first = with_host_bits(p.base, p.length, false);
    Address16 last = with_host_bits(p.base, p.length, true);
    std::vector<Address16> around = {first, last};
    Address16 before = first;
    if (step(before, -1) && (!p.v4 || is_v4_mapped(before))) around.push_back(before);
    Address16 after = last;
    if (step(after, +1) && (!p.v4 || is_v4_mapped(after))) around.push_back(after);
    for (const auto& a : around) {
      addresses.push_back(text_of(a, p.v4));
      if (p.v4) addresses.push_back("::ffff:" + text_of(a, true));  // the mapped form
    }
  }
  for (const char* ordinary : {"8.8.8.8", "93.184.216.34", "1.1.1.1", "2606:4700::1",
                               "2a00:1450:4001:80b::200e", "::2", "64:ff9b::a00:1"}) {
    addresses.push_back(ordinary);
  }
  ASSERT_GE(addresses.size(), 200u);
  const std::vector<bool> expected = reference_judgements(addresses);
  ASSERT_EQ(expected.size(), addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(is_globally_routable(addresses[i]), expected[i]) << addresses[i];
  }
}

// Every IPv6 form that carries an IPv4 address, around every special IPv4 block: the forms that
// deliver to the IPv4 address are judged as that address is (by Python), the forms whose own
// block is refused stay refused whatever they carry.
TEST(AddressPolicy, IPv6FormsCarryingIPv4AreJudgedByTheAddressInside) {
  std::vector<std::array<std::uint8_t, 4>> inner;
  auto add = [&](const Address16& a) { inner.push_back({a[12], a[13], a[14], a[15]}); };
  for (const auto& block : special_address_blocks()) {
    Prefix p = parse_prefix(block.prefix);
    if (!p.v4) continue;
    Address16 first = with_host_bits(p.base, p.length, false);
    Address16 last = with_host_bits(p.base, p.length, true);
    add(first);
    add(last);
    if (Address16 before = first; step(before, -1) && is_v4_mapped(before)) add(before);
    if (Address16 after = last; step(after, +1) && is_v4_mapped(after)) add(after);
  }
  for (auto v4 : {std::array<std::uint8_t, 4>{8, 8, 8, 8}, {93, 184, 216, 34}, {1, 1, 1, 1}}) {
    inner.push_back(v4);
  }
  std::vector<std::string> v4_texts;
  for (const auto& v : inner) {
    v4_texts.push_back(std::to_string(v[0]) + "." + std::to_string(v[1]) + "." +
                       std::to_string(v[2]) + "." + std::to_string(v[3]));
  }
  const std::vector<bool> v4_global = reference_judgements(v4_texts);
  ASSERT_EQ(v4_global.size(), inner.size());
  ASSERT_GT(std::count(v4_global.begin(), v4_global.end(), true), 3);
  ASSERT_GT(std::count(v4_global.begin(), v4_global.end(), false), 50);

  struct Form {
    const char* name;
    const char* prefix;  // the first bytes; the IPv4 address goes where `place` puts it
    std::function<void(Address16&, const std::array<std::uint8_t, 4>&)> place;
    bool judged_by_inside;  // false: refused whatever it carries
  };
  const auto last32 = [](Address16& a, const std::array<std::uint8_t, 4>& v) {
    std::memcpy(a.data() + 12, v.data(), 4);
  };
  const std::vector<Form> forms = {
      {"IPv4-mapped", "::ffff:0:0", last32, true},
      {"NAT64 well-known", "64:ff9b::", last32, true},
      {"IPv4-compatible", "::", last32, true},
      {"SIIT", "::ffff:0:0:0", last32, true},
      {"NAT64 local-use, /96", "64:ff9b:1::", last32, false},
      {"NAT64 local-use, /48",  // the address around the reserved octet, bits 64 to 71
       "64:ff9b:1::",
       [](Address16& a, const std::array<std::uint8_t, 4>& v) {
         a[6] = v[0], a[7] = v[1], a[9] = v[2], a[10] = v[3];
       },
       false},
      {"6to4", "2002::",
       [](Address16& a, const std::array<std::uint8_t, 4>& v) {
         std::memcpy(a.data() + 2, v.data(), 4);
         a[15] = 1;
       },
       false},
      {"Teredo", "2001::",  // the server in bits 32 to 63, the client inverted in the last 32
       [](Address16& a, const std::array<std::uint8_t, 4>& v) {
         std::memcpy(a.data() + 4, v.data(), 4);
         for (int i = 0; i < 4; ++i) a[12 + i] = static_cast<std::uint8_t>(~v[i]);
       },
       false},
  };
  int judged = 0;
  for (const Form& form : forms) {
    Address16 base{};
    ASSERT_EQ(::inet_pton(AF_INET6, form.prefix, base.data()), 1) << form.prefix;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      Address16 a = base;
      form.place(a, inner[i]);
      const std::string text = text_of(a, false);
      EXPECT_EQ(is_globally_routable(text), form.judged_by_inside && v4_global[i])
          << form.name << ": " << text << " carrying " << v4_texts[i];
      ++judged;
    }
  }
  EXPECT_EQ(judged, static_cast<int>(forms.size() * inner.size()));
  // The forms as they are written by hand.
  EXPECT_FALSE(is_globally_routable("64:ff9b::169.254.169.254"));
  EXPECT_FALSE(is_globally_routable("::ffff:0:192.168.1.1"));
  EXPECT_TRUE(is_globally_routable("64:ff9b::8.8.8.8"));
  EXPECT_TRUE(is_globally_routable("::ffff:0:8.8.8.8"));
}

TEST(AddressPolicy, RefusesWhatIsNotANumericAddress) {
  EXPECT_FALSE(is_globally_routable("example.com"));
  EXPECT_FALSE(is_globally_routable(""));
  EXPECT_FALSE(is_globally_routable("[2606:4700::1]"));
  EXPECT_FALSE(is_globally_routable("fe80::1%eth0"));
  EXPECT_FALSE(is_globally_routable(std::string("8.8.8.8\0", 8)));
  EXPECT_TRUE(is_globally_routable("8.8.8.8"));
}

// ---- Fetching -------------------------------------------------------------------------------

// The JPEG with an EXIF block whose orientation tag is `orientation`.
Bytes with_orientation(const Bytes& jpeg, int orientation) {
  const std::uint8_t tiff[] = {'M', 'M', 0, 42, 0, 0, 0, 8,                    // header
                               0, 1,                                             // one entry
                               0x01, 0x12, 0, 3, 0, 0, 0, 1,                     // orientation
                               0, static_cast<std::uint8_t>(orientation), 0, 0,  // its value
                               0, 0, 0, 0};                                      // no next IFD
  Bytes app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), std::begin(tiff), std::end(tiff));
  app1[2] = static_cast<std::uint8_t>((app1.size() - 2) >> 8);
  app1[3] = static_cast<std::uint8_t>((app1.size() - 2) & 0xFF);
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

test::LoopbackFetchOptions through(const ImageServer& server) {
  test::LoopbackFetchOptions options;
  options.names = kNames;
  options.port = server.port();
  return options;
}

TEST(FetchPublicImage, FetchesThroughThePinnedAddressWithItsOwnSession) {
  ImageServer images;
  const RgbImage picture = test::photo_like(96, 64, 7);
  const Bytes jpeg = encode_jpeg(picture, 92);
  images.serve("/a.jpg", text(jpeg), "IMAGE/JPEG ; charset=binary", {{"Set-Cookie", "seen=1"}});
  std::vector<std::string> connected;
  auto options = through(images);
  options.on_connect = [&](const std::string& address, int port) {
    connected.push_back(address + " " + std::to_string(port));
  };
  test::LoopbackFetchScope scope(options);

  RgbImage got = fetch_public_image("http://images.example.com/a.jpg");
  EXPECT_EQ(got, decode_image(jpeg));
  got = fetch_public_image("http://images.example.com/a.jpg");
  EXPECT_EQ(got.width, 96);

  EXPECT_EQ(connected, (std::vector<std::string>{"93.184.216.34 80", "93.184.216.34 80"}));
  auto seen = images.server().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(images.server().connections(), 2);  // a new session and connection per fetch
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("host"), "images.example.com");
  EXPECT_EQ(seen[0].header("user-agent"), "LumitraPublicMatch/1.0");
  EXPECT_EQ(seen[0].header("accept"), "image/jpeg,image/png,image/webp");
  EXPECT_EQ(seen[0].header("accept-encoding"), "gzip, deflate");
  EXPECT_FALSE(seen[1].header("cookie"));
  EXPECT_FALSE(seen[0].header("authorization"));
}

// A name whose only answer is an AAAA record carrying a private IPv4 address is refused before
// any connection; one carrying a public address is fetched through that very address.
TEST(FetchPublicImage, AddressesCarryingIPv4AreJudgedOnTheRealPath) {
  ImageServer images;
  const Bytes png = encode_png(test::photo_like(40, 30, 8));
  images.serve("/a.png", text(png), "image/png");
  std::vector<std::string> connected;
  auto options = through(images);
  options.on_connect = [&](const std::string& address, int) { connected.push_back(address); };
  test::LoopbackFetchScope scope(options);
  for (const char* url : {"http://nat64.example.com/a.png", "http://siit.example.com/a.png",
                          "http://compat.example.com/a.png", "http://[64:ff9b::a9fe:a9fe]/a.png"}) {
    EXPECT_EQ(outcome([&] { fetch_public_image(url); }), kAddress) << url;
  }
  EXPECT_EQ(images.server().connections(), 0);
  EXPECT_TRUE(connected.empty());
  EXPECT_EQ(fetch_public_image("http://nat64-public.example.com/a.png").width, 40);
  EXPECT_EQ(connected, (std::vector<std::string>{"64:ff9b::5db8:d822"}));
}

TEST(FetchPublicImage, ContentTypesAndOrientation) {
  ImageServer images;
  const Bytes png = encode_png(test::photo_like(80, 40, 3));
  const RgbImage upright = test::photo_like(120, 60, 5);
  const Bytes jpeg = encode_jpeg(upright, 95);
  images.serve("/png", text(png), "image/png");
  images.serve("/webp-labelled", text(png), "image/webp");  // the type is only a header check
  images.serve("/gif", text(png), "image/gif");
  images.serve("/none", text(png), "");
  images.serve("/svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml");
  images.serve("/two-types", text(png), "image/png", {{"Content-Type", "text/html"}});
  images.serve("/turned", text(with_orientation(jpeg, 6)), "image/jpeg");
  test::LoopbackFetchScope scope(through(images));
  const std::string base = "http://images.example.com";

  EXPECT_EQ(fetch_public_image(base + "/png").width, 80);
  EXPECT_EQ(fetch_public_image(base + "/webp-labelled").height, 40);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/gif"); }), kType);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/none"); }), kType);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/svg"); }), kType);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/two-types"); }), kType);
  RgbImage turned = fetch_public_image(base + "/turned");
  EXPECT_EQ(turned.width, 60);  // a quarter turn
  EXPECT_EQ(turned.height, 120);

  EXPECT_EQ(detail::_media_type(" Image/PNG ;q=1"), "image/png");
  EXPECT_EQ(detail::_media_type(""), "");
}

TEST(FetchPublicImage, RedirectsAndStatusesAreRefusedBeforeTheBody) {
  ImageServer images;
  std::atomic<bool> redirect_body_cut{false};
  images.on("/moved", [&](const ServedRequest&, LoopbackConnection& c) {
    c.write("HTTP/1.1 302 Found\r\nLocation: http://elsewhere.example.com/a.jpg\r\n"
            "Content-Type: image/jpeg\r\n\r\n");
    std::string chunk(1 << 16, 'x');  // an endless body that must never be read
    for (int i = 0; i < 2000 && !redirect_body_cut; ++i) redirect_body_cut = !c.write(chunk);
    c.close_after();
  });
  images.on("/moved-nowhere", [](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(307, "", "text/html"));  // no Location: not a redirect
  });
  images.on("/gone", [](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(404, "<html>", "text/html"));
  });
  images.on("/html", [](const ServedRequest&, LoopbackConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
    std::string chunk(1 << 16, '<');
    for (int i = 0; i < 2000; ++i) {
      if (!c.write(chunk)) break;
    }
    c.close_after();
  });
  test::LoopbackFetchScope scope(through(images));
  const std::string base = "http://images.example.com";
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/moved"); }), kRedirect);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/moved-nowhere"); }), kType);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/gone"); }), "status 404");
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/html"); }), kType);
  auto seen = images.server().requests();
  ASSERT_EQ(seen.size(), 4u);  // the redirect's target was never asked
  for (const auto& r : seen) EXPECT_EQ(r.header("host"), "images.example.com");
  images.server().stop();
  EXPECT_TRUE(redirect_body_cut);
}

TEST(FetchPublicImage, BodyLimitIsCountedAfterDecoding) {
  ImageServer images;
  const Bytes small = test::grey_png(64, 48);
  const Bytes exact = test::padded_png(small, safe_fetch::MAX_BYTES);
  const Bytes over = test::padded_png(small, safe_fetch::MAX_BYTES + 1);
  ASSERT_EQ(exact.size(), safe_fetch::MAX_BYTES);
  ASSERT_EQ(over.size(), safe_fetch::MAX_BYTES + 1);
  images.serve("/exact", text(exact), "image/png");
  images.serve("/over", text(over), "image/png");
  // Far past the limit once inflated, a few tens of kilobytes on the wire.
  const std::string bomb = test::gzip_zeros(std::size_t{48} << 20);
  ASSERT_LT(bomb.size(), 100u * 1024);
  images.serve("/bomb", bomb, "image/png", {{"Content-Encoding", "gzip"}});
  std::atomic<bool> endless_cut{false};
  images.on("/endless", [&](const ServedRequest&, LoopbackConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n");
    std::string chunk(1 << 16, '\x89');
    for (int i = 0; i < 100000 && !endless_cut; ++i) endless_cut = !c.write(chunk);
    c.close_after();
  });
  test::LoopbackFetchScope scope(through(images));
  const std::string base = "http://images.example.com";

  EXPECT_EQ(fetch_public_image(base + "/exact").width, 64);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/over"); }), kLimit);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/bomb"); }), kLimit);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/endless"); }), kLimit);
  images.server().stop();
  EXPECT_TRUE(endless_cut);
}

TEST(FetchPublicImage, PixelCountIsJudgedFromTheHeader) {
  ImageServer images;
  images.serve("/liar", text(test::grey_png(16, 16, 8000, 8000)), "image/png");
  // 754717 x 53 = 40000001
  images.serve("/just-over", text(test::grey_png(16, 16, 754717, 53)), "image/png");
  images.serve("/exact", text(test::grey_png(8000, 5000)), "image/png");
  images.serve("/page", "<!doctype html><html><body>not an image</body></html>", "image/jpeg");
  const Bytes whole = test::grey_png(300, 300);
  images.serve("/truncated", text(Bytes(whole.begin(), whole.begin() + 120)), "image/png");
  // A whole JPEG of a few hundred bytes, end marker and all, announcing 40 megapixels: its scan
  // data ends long before the picture does.
  const Bytes short_scan = test::jpeg_claiming(test::photo_like(16, 16, 1), 6400, 6250);
  ASSERT_LT(short_scan.size(), 1000u);
  images.serve("/short-scan", text(short_scan), "image/jpeg");
  test::LoopbackFetchScope scope(through(images));
  const std::string base = "http://images.example.com";

  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/liar"); }), kPixels);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/just-over"); }), kPixels);
  RgbImage exact = fetch_public_image(base + "/exact");
  EXPECT_EQ(static_cast<std::int64_t>(exact.width) * exact.height, safe_fetch::MAX_PIXELS);
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/page"); }), "invalid input");
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/truncated"); }), "invalid input");
  EXPECT_EQ(outcome([&] { fetch_public_image(base + "/short-scan"); }), "invalid input");
}

TEST(FetchPublicImage, SlowSilentAndMisnamedServersEndWithinTheirBounds) {
  test::TempDir dir;
  auto files = test::make_test_certificates(dir.path(), {"other.example.org"});
  ImageServer images;
  ImageServer secure(files);
  images.on("/trickle", [](const ServedRequest&, LoopbackConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 1000000\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      if (!c.sleep_ms(250) || !c.write("\x89")) break;
    }
    c.close_after();
  });
  images.on("/silent", [](const ServedRequest&, LoopbackConnection& c) {
    c.sleep_ms(10000);
    c.close_after();
  });
  secure.serve("/a.png", text(test::grey_png(32, 32)), "image/png");

  // Short limits through the seam; the production ones are the defaults.
  auto options = through(images);
  options.read_timeout_ms = 2000;  // the trickle never pauses that long
  options.deadline_ms = 3000;
  {
    test::LoopbackFetchScope scope(options);
    try {
      fetch_public_image("http://images.example.com/trickle");
      FAIL() << "the trickle was read to its end";
    } catch (const HttpTransportError& e) {
      EXPECT_EQ(e.kind(), HttpTransportError::Kind::Timeout);
      EXPECT_EQ(std::string(e.what()).find("No data for"), std::string::npos) << e.what();
    }
    EXPECT_EQ(outcome([] { fetch_public_image("http://images.example.com/silent"); }), "timeout");
  }
  auto tls = through(secure);
  tls.ca = files.ca;
  test::LoopbackFetchScope scope(tls);
  EXPECT_EQ(outcome([] { fetch_public_image("https://images.example.com/a.png"); }), "tls");
  EXPECT_EQ(secure.server().requests().size(), 0u);

  SafeFetchTestHooks defaults;
  EXPECT_EQ(defaults.connect_timeout_ms, 4000);
  EXPECT_EQ(defaults.read_timeout_ms, 10000);
  EXPECT_EQ(defaults.deadline_ms, 60000);
}

}  // namespace
}  // namespace lumitra
