/*
 * Decodes the greeting that opens a connection and builds the client's packets that answer it.
 * parseGreeting turns the payload into a Greeting. Its capability fields then go through
 * mariadbCapabilities and clientCapabilities, in that order because the second takes the first's
 * result. The flags that come out decide which fields handshakeResponse writes after the fixed
 * block made by sslRequest. The functions share no mutable state, so the caller carries the flags
 * from one step to the next.
 */
#include "mysql/handshake.h"

#include <cctype>

#include "mysql/auth.h"
#include "mysql/server_error.h"
#include "mysql/wire.h"

namespace vantrel::mysql {

namespace {

base::Error badGreeting(std::string_view what) {
  return base::Error(base::ErrorKind::kBadConnection,
                     fmt::format("malformed server greeting: {}", what));
}

// utf8mb4_general_ci: understood by every server that speaks protocol 4.1
// with utf8mb4.
constexpr uint8_t kCollationUtf8mb4GeneralCi = 45;

struct CharsetCollation {
  std::string_view charset;
  uint8_t collation;
};

// The default collations of the character sets a client may ask for (the
// ones with a one-byte id; ucs2, utf16 and utf32 cannot be a client's).
constexpr CharsetCollation kDefaultCollations[] = {
    {"armscii8", 32}, {"ascii", 11},   {"big5", 1},     {"binary", 63},  {"cp1250", 26},
    {"cp1251", 51},   {"cp1256", 57},  {"cp1257", 59},  {"cp850", 4},    {"cp852", 40},
    {"cp866", 36},    {"cp932", 95},   {"dec8", 3},     {"eucjpms", 97}, {"euckr", 19},
    {"gb2312", 24},   {"gbk", 28},     {"geostd8", 92}, {"greek", 25},   {"hebrew", 16},
    {"hp8", 6},       {"keybcs2", 37}, {"koi8r", 7},    {"koi8u", 22},   {"latin1", 8},
    {"latin2", 9},    {"latin5", 30},  {"latin7", 41},  {"macce", 38},   {"macroman", 39},
    {"sjis", 13},     {"swe7", 10},    {"tis620", 18},  {"ujis", 12},    {"utf8", 33},
    {"utf8mb3", 33},  {"utf8mb4", 45},
};

}  // namespace

uint8_t announcedCollation(uint16_t collation, uint8_t serverCollation) {
  if (collation == kServerDefaultCollation)
    return serverCollation != 0 ? serverCollation : kCollationUtf8mb4GeneralCi;
  // The handshake field is one byte wide, so a larger id falls back to the default; without the
  // range test the cast would turn 300 into 44.
  if (collation == kClientDefaultCollation || collation > 255) return kCollationUtf8mb4GeneralCi;
  return static_cast<uint8_t>(collation);
}

std::optional<uint8_t> defaultCollationOf(std::string_view name) {
  for (const CharsetCollation& c : kDefaultCollations) {
    // Equal lengths keep the index below in range for both strings, and stop "utf8" from matching
    // the front of "utf8mb4".
    if (c.charset.size() != name.size()) continue;
    bool same = true;
    // Only `name` is folded, so table entries must stay lower case. The unsigned char cast is
    // needed because tolower is undefined for negative values other than EOF.
    for (size_t i = 0; i < name.size() && same; ++i)
      same = c.charset[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    if (same) return c.collation;
  }
  return std::nullopt;
}

base::Result<Greeting> parseGreeting(std::string_view payload) {
  WireReader r(payload);
  Greeting g;
  auto protocol = r.u8();
  if (!protocol) return badGreeting("empty packet");
  if (*protocol == 0xFF) {
    // The server refused the connection before the handshake (too many
    // connections, blocked host); such an ERR packet has no SQL state.
    auto code = r.u16();
    if (!code) return badGreeting("truncated error packet");
    std::string_view msg = r.rest();
    std::string state;
    // The marker and the five-character state take six bytes: "#08004Too many" gives state "08004"
    // and message "Too many". Without them the state stays empty and the whole rest is the
    // message.
    if (msg.size() >= 6 && msg[0] == '#') {
      state = msg.substr(1, 5);
      msg.remove_prefix(6);
    }
    return serverError(*code, std::move(state), std::string(msg));
  }
  g.protocol = *protocol;
  if (g.protocol != 10)
    return base::Error(base::ErrorKind::kBadConnection,
                       fmt::format("unsupported protocol version {}", g.protocol));
  // Each read advances the reader, so these must stay in wire order; the results are checked
  // together before any is used.
  auto version = r.nulString();
  auto id = r.u32();
  auto part1 = r.bytes(8);
  auto filler = r.u8();
  auto capsLow = r.u16();
  if (!version || !id || !part1 || !filler || !capsLow) return badGreeting("truncated packet");
  g.serverVersion = *version;
  g.connectionId = *id;
  g.nonce = *part1;
  g.capabilities = *capsLow;
  // A greeting may end after the low capability half. The later fields then keep their zero or
  // empty defaults and the nonce has just its first 8 bytes.
  if (r.empty()) return g;

  auto charset = r.u8();
  auto status = r.u16();
  auto capsHigh = r.u16();
  auto authLen = r.u8();
  auto reserved = r.bytes(10);
  if (!charset || !status || !capsHigh || !authLen || !reserved)
    return badGreeting("truncated packet");
  g.charset = *charset;
  g.status = *status;
  g.capabilities |= static_cast<uint32_t>(*capsHigh) << 16;
  // Needs the low capability half read above. The extended flags are the last four of the ten
  // reserved bytes, hence the offset of 6.
  if (!(g.capabilities & kClientMysql)) {
    WireReader extended(reserved->substr(6));
    g.mariadbCapabilities = extended.u32().value_or(0);
  }
  if (g.capabilities & kClientSecureConnection) {
    // The announced length covers both nonce parts, and the second takes at least 13 bytes. A
    // length of 21 gives 21 - 8 = 13: 12 nonce bytes and a NUL, so 20 remain in total. A length of
    // 0 also gives 13.
    size_t want = *authLen > 8 ? *authLen - 8u : 13u;
    if (want < 13) want = 13;
    // Capped at what is left, so a short packet yields a shorter nonce instead of a failed read.
    auto part2 = r.bytes(std::min(want, r.remaining()));
    g.nonce += *part2;
    // The second part is NUL-terminated; the terminator is not nonce data.
    if (!g.nonce.empty() && g.nonce.back() == '\0') g.nonce.pop_back();
  }
  if (g.capabilities & kClientPluginAuth) {
    auto name = r.nulString();
    // A name without its terminating NUL is taken as the rest of the packet.
    g.authPlugin = name ? std::string(*name) : std::string(r.restAndSkip());
  }
  return g;
}

uint32_t mariadbCapabilities(uint32_t serverMariadbCaps, const ConnectionSettings& settings) {
  return settings.extendedMetadata ? serverMariadbCaps & kMariadbClientExtendedMetadata : 0;
}

uint32_t clientCapabilities(uint32_t serverCaps, const ConnectionSettings& settings,
                            uint32_t mariadbCaps) {
  uint32_t want = kClientLongPassword | kClientLongFlag | kClientProtocol41 | kClientTransactions |
                  kClientSecureConnection | kClientMultiResults | kClientPsMultiResults |
                  kClientPluginAuth | kClientPluginAuthLenencClientData | kClientConnectAttrs;
  if (!settings.database.empty()) want |= kClientConnectWithDb;
  if (settings.multiStatements) want |= kClientMultiStatements;
  if (settings.sessionTrack) want |= kClientSessionTrack;
  if (settings.localInfile) want |= kClientLocalFiles;
  // CLIENT_MYSQL and CLIENT_LONG_PASSWORD are the same protocol bit, so this takes back the long
  // password flag set above.
  if (mariadbCaps != 0) want &= ~kClientMysql;
  // The mask drops whatever the server did not offer, even a feature the settings ask for;
  // handshakeResponse then omits the matching field.
  return want & serverCaps;
}

std::string sslRequest(uint32_t clientCaps, const ConnectionSettings& settings,
                       uint32_t mariadbCaps) {
  std::string out;
  putU32(out, clientCaps);
  putU32(out, settings.maxPacket);
  putU8(out, announcedCollation(settings.collation, 0));
  // With the four bytes that follow, this fills the 23 reserved bytes: 4 + 4 + 1 + 19 + 4 = 32.
  out.append(19, '\0');
  putU32(out, mariadbCaps);
  return out;
}

std::string handshakeResponse(uint32_t clientCaps, const ConnectionSettings& settings,
                              std::string_view authResponse, std::string_view plugin,
                              uint32_t mariadbCaps, std::string_view attributes) {
  // Both packets begin with the same block. The fields after it carry no tags, so their order is
  // fixed and each must be present exactly when its flag is set.
  std::string out = sslRequest(clientCaps, settings, mariadbCaps);
  out.append(settings.user);
  out.push_back('\0');
  // The two length-prefixed forms can carry NUL bytes inside the response; the last form ends at
  // the first NUL.
  if (clientCaps & kClientPluginAuthLenencClientData) {
    putLenencString(out, authResponse);
  } else if (clientCaps & kClientSecureConnection) {
    putU8(out, static_cast<uint8_t>(authResponse.size()));
    out.append(authResponse);
  } else {
    out.append(authResponse);
    out.push_back('\0');
  }
  if (clientCaps & kClientConnectWithDb) {
    out.append(settings.database);
    out.push_back('\0');
  }
  if (clientCaps & kClientPluginAuth) {
    out.append(plugin);
    out.push_back('\0');
  }
  // An empty block still has its length, zero.
  if (clientCaps & kClientConnectAttrs) {
    if (attributes.empty()) {
      putU8(out, 0);
    } else {
      out.append(attributes);
    }
  }
  return out;
}

}  // namespace vantrel::mysql
