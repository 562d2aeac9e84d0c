// The connection attributes the client sends in its handshake response
// (CLIENT_CONNECT_ATTRS), which a server shows in
// performance_schema.session_connect_attrs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vantrel::mysql {

using ConnectAttributes = std::vector<std::pair<std::string, std::string>>;

// The six a stock client sends, naming vantrel: _os (the kernel's name,
// "Linux"), _client_name and program_name "vantrel", _pid, _client_version
// (vantrel's version) and _platform (the machine, e.g. "x86_64").
ConnectAttributes clientConnectAttributes();

// The attributes as the handshake response carries them: each name and
// value a length-encoded string, all of it preceded by its length.
std::string encodeConnectAttributes(const ConnectAttributes& attributes);

}  // namespace vantrel::mysql
