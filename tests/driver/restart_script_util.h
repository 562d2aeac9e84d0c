// Script fragments that restart tests share: the polling loop of MariaDB's
// restart includes, written out so that a test needs no include file.
#pragma once

namespace vantrel::driver::testing {

// Polls with reconnection until the server of the current connection
// answers, as the includes do.
inline constexpr char kWaitUntilConnected[] =
    "--enable_reconnect\n"
    "--disable_query_log\n"
    "--disable_result_log\n"
    "let $counter= 300;\n"
    "let $mysql_errno= 9999;\n"
    "while ($mysql_errno)\n"
    "{\n"
    "  --error 0,2002,2003,2006,2013\n"
    "  SELECT 1;\n"
    "  dec $counter;\n"
    "  if (!$counter)\n"
    "  {\n"
    "    --die Server failed to restart\n"
    "  }\n"
    "  if ($mysql_errno)\n"
    "  {\n"
    "    --sleep 0.1\n"
    "  }\n"
    "}\n"
    "--enable_result_log\n"
    "--enable_query_log\n"
    "--disable_reconnect\n";

}  // namespace vantrel::driver::testing
