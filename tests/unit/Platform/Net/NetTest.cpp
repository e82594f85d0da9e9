/*
 * Checks that HttpRequest and HttpResponse match header names without regard to case, and the
 * descriptions of the errors made when a WebSocket peer closes or sends too large a message.
 */
#include "Platform/Net/Net.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(HttpHeaders, NamesMatchWhateverTheirCase)
{
    HttpRequest request;
    request.headers = {{"Accept", "a"}, {"X-Id", "1"}, {"accept", "b"}};

    // setHeader replaces the first header matching in any case, keeping its spelling, and drops
    // later duplicates; a new name is appended at the end.
    request.setHeader("ACCEPT", "json");
    request.setHeader("Authorization", "Bearer t");

    const HttpHeaders expected{{"Accept", "json"}, {"X-Id", "1"}, {"Authorization", "Bearer t"}};
    EXPECT_EQ(request.headers, expected);

    const HttpResponse response{200, {{"Content-Type", "text/plain"}, {"content-type", "2nd"}}, {}};
    // header() returns the first match in any case, and nullopt when there is none.
    EXPECT_EQ(response.header("content-TYPE"), "text/plain");
    EXPECT_EQ(response.header("Content-Length"), std::nullopt);
}

TEST(UrlErrors, PeerCloseNamesCodeAndReason)
{
    EXPECT_EQ(webSocketClosedError(1000, {}).description,
              QStringLiteral("The network connection was lost. (close code 1000)"));
    // The reason is inserted as it stands, so % sequences in it are not expanded.
    EXPECT_EQ(webSocketClosedError(4001, QStringLiteral("50% off %1")).description,
              QStringLiteral("The network connection was lost. (close code 4001: 50% off %1)"));
    EXPECT_EQ(webSocketClosedError(1000, {}).code, url_error::NetworkConnectionLost);
    // The reason is the peer's text: it cannot start a new log line.
    EXPECT_EQ(webSocketClosedError(4001, QStringLiteral("bye\nerror: forged")).description,
              QStringLiteral("The network connection was lost. (close code 4001: bye\\nerror: forged)"));
    EXPECT_EQ(webSocketMessageTooLargeError().description,
              QStringLiteral("The network connection was lost. (close code 1009: message too big)"));
}

} // namespace
