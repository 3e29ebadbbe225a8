// Requests whose answers are collected in memory: what goes out, what comes back, connections and
// limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

#include "platform/net/test/SessionTesting.h"

namespace kestrune::platform {
namespace {

using support::Answer;
using support::AnswerOutcome;
using support::HttpFixture;
using support::ReceivedRequest;
using support::runTask;
using support::startTask;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

TEST(URLSessionData, RequestsCarryOnlyTheirOwnHeadersHostAndThoseOfTheirBody) {
  const struct {
    std::string method;
    HTTPHeaders headers;
    std::string body;
    std::vector<std::string> expected;
  } cases[] = {
      {"GET", {}, "", {"host"}},
      {"GET", {{"X-One", "1"}}, "", {"host", "x-one"}},
      {"DELETE", {}, "", {"host"}},
      {"POST", {}, "{}", {"content-length", "host"}},
      {"POST",
       {{"Content-Type", "application/json"}},
       "{}",
       {"content-length", "content-type", "host"}},
      {"PATCH", {}, "x", {"content-length", "host"}},
      // From a size on many clients ask for leave first.
      {"POST", {}, std::string(2U << 20U, 'x'), {"content-length", "host"}},
  };
  for (const auto& [method, headers, body, expected] : cases) {
    HttpFixture fixture;
    fixture.on(method, "/x", Answer(200));
    URLSession session({});
    URLRequest request = requestTo(fixture.url("/x"), method);
    request.headers = headers;
    request.httpBody = body;
    EXPECT_EQ(runTask(session.data(request)).response.statusCode, 200);
    const ReceivedRequest received = fixture.onlyRequest();
    EXPECT_EQ(received.method, method);
    EXPECT_EQ(received.version, "HTTP/1.1");
    EXPECT_EQ(received.headerNames(), expected) << method;
    EXPECT_EQ(received.header("Host"), "127.0.0.1:" + std::to_string(fixture.port()));
    EXPECT_EQ(received.bodyBytes, body.size());
    EXPECT_EQ(received.header("Content-Length").value_or("0"), std::to_string(body.size()));
  }
}

TEST(URLSessionData, SetHeadersGoOutAsTheyAre) {
  HttpFixture fixture;
  fixture.on("GET", "/", Answer(200));
  URLSession session({});
  URLRequest request = requestTo(fixture.url("/"));
  request.headers = {{"User-Agent", "own/1"}, {"Accept", "text/x"},  {"X-CaSe", "a: b; c"},
                     {"X-Empty", ""},         {"X-Twice", "1"},      {"X-Twice", "2"},
                     {"Range", "bytes=0-9"},  {"X-UTF", "h\xc3\xa4"}};
  runTask(session.data(request));
  HTTPHeaders received = fixture.onlyRequest().headers;
  std::erase_if(received, [](const auto& header) { return header.first == "Host"; });
  EXPECT_THAT(received, ::testing::UnorderedElementsAreArray(request.headers));
}

TEST(URLSessionData, AHeaderValueCannotSmuggleInAnother) {
  HttpFixture fixture;
  fixture.on("GET", "/", Answer(200));
  URLSession session({});
  URLRequest request = requestTo(fixture.url("/"));
  request.headers = {{"X-Name", "a\r\nX-Evil: 1\r\n\r\nGET /evil HTTP/1.1\r\nHost: x\r\n\r\n"}};
  (void)support::failureOf(
      session.data(request));  // whether it is refused or cleaned is not promised
  for (const ReceivedRequest& received : fixture.requests()) {
    EXPECT_EQ(received.headerCount("X-Evil"), 0U);
    EXPECT_EQ(received.target, "/");
  }
}

TEST(URLSessionData, NothingIsRememberedFromOneAnswerForTheNextRequest) {
  HttpFixture fixture;
  fixture.on("GET", "/",
             Answer(200, "x")
                 .with("Set-Cookie", "a=b; Path=/")
                 .with("ETag", "\"1\"")
                 .with("Cache-Control", "max-age=60"));
  URLSession session({});
  for (int i = 0; i < 2; ++i) runTask(session.data(requestTo(fixture.url("/"))));
  ASSERT_EQ(fixture.requestCount(), 2U);
  EXPECT_THAT(fixture.request(1).headerNames(), ElementsAre("host"));
}

TEST(URLSessionData, NamesInTheAddressAreNotSentAsCredentials) {
  HttpFixture fixture;
  fixture.on("GET", "/", Answer(200));
  URLSession session({});
  (void)support::failureOf(session.data(
      requestTo("http://user:word@127.0.0.1:" + std::to_string(fixture.port()) + "/")));
  for (const ReceivedRequest& received : fixture.requests())
    EXPECT_THAT(received.headerNames(), ElementsAre("host"));
}

TEST(URLSessionData, TheTargetIsSentAsItIsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/../b", "/a/../b"},
      {"/./a/.", "/./a/."},
      {"//files", "//files"},
      {"/a//b/", "/a//b/"},
      {"/%7Ea/%2e%2E/%2f", "/%7Ea/%2e%2E/%2f"},
      {"/x?path=/a/../b&n=+1;k=%20=&=", "/x?path=/a/../b&n=+1;k=%20=&="},
      {"/!$&'()*+,;=:@-._~", "/!$&'()*+,;=:@-._~"},
      {"/x?", "/x?"},
      {"/x?a?b", "/x?a?b"},
      {"/x#part", "/x"},
      {"", "/"},
      {"?q=1", "/?q=1"},
  };
  for (const auto& [written, sent] : cases) {
    HttpFixture fixture;
    URLSession session({});
    runTask(session.data(requestTo(fixture.url(written))));
    EXPECT_EQ(fixture.onlyRequest().target, sent) << written;
  }
}

TEST(URLSessionData, AnyStatusIsAnAnswer) {
  for (const int status :
       {200, 201, 204, 206, 299, 304, 400, 401, 403, 404, 407, 409, 416, 429, 500, 503, 599}) {
    HttpFixture fixture;
    const std::string body = status == 204 || status == 304 ? "" : "because";
    fixture.on("GET", "/", Answer(status, body));
    URLSession session({});
    const URLReply reply = runTask(session.data(requestTo(fixture.url("/"))));
    EXPECT_EQ(reply.response.statusCode, status);
    EXPECT_EQ(reply.data, body) << status;
  }
}

TEST(URLSessionData, HeadersOfTheAnswerKeepTheirOrderAndNames) {
  HttpFixture fixture;
  fixture.on("GET", "/",
             Answer(200)
                 .with("X-b", "1")
                 .with("x-A", " two words ")
                 .with("X-B", "3")
                 .with("X-None", "")
                 .afterInformational(2));
  URLSession session({});
  const HTTPURLResponse response = runTask(session.data(requestTo(fixture.url("/")))).response;
  EXPECT_THAT(response.headers,
              ElementsAre(Pair("X-b", "1"), Pair("x-A", "two words"), Pair("X-B", "3"),
                          Pair("X-None", ""), Pair("Content-Length", "0")));
  EXPECT_EQ(response.valueForHTTPHeaderField("x-b"), "1");
  EXPECT_EQ(response.valueForHTTPHeaderField("X-NONE"), "");
  EXPECT_EQ(response.valueForHTTPHeaderField("Link"), std::nullopt);
}

TEST(URLSessionData, BodiesArriveWholeHoweverTheyAreSent) {
  constexpr std::size_t kSize = 300'001;
  const std::string body = support::patternBytes(0, kSize);
  const Answer plain = Answer::pattern(kSize);
  const Answer cases[] = {plain,
                          plain.chunked(),
                          plain.withoutLength(),
                          plain.pieces(70'000, 1ms),
                          plain.chunked().pieces(60'000, 1ms),
                          plain.closingConnection(),
                          plain.headPieces(1, 0ms)};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    HttpFixture fixture;
    fixture.on("GET", "/", cases[i]);
    URLSession session({});
    EXPECT_TRUE(runTask(session.data(requestTo(fixture.url("/")))).data == body) << "case " << i;
  }
}

TEST(URLSessionData, ConnectionsAreReused) {
  HttpFixture fixture;
  fixture.on("GET", "/", Answer(200, "x"));
  fixture.on("POST", "/", Answer(201).chunked());
  URLSession session({});
  for (int i = 0; i < 5; ++i) {
    runTask(session.data(requestTo(fixture.url("/"))));
    URLRequest post = requestTo(fixture.url("/"), "POST");
    post.httpBody = "body";
    runTask(session.data(std::move(post)));
  }
  EXPECT_EQ(fixture.requestCount(), 10U);
  EXPECT_EQ(fixture.connectionsAccepted(), 1U);
}

TEST(URLSessionData, AConnectionThatTheServerHasClosedIsReplaced) {
  HttpFixture fixture;
  fixture.on("GET", "/", Answer(200, "x").hangingUp());
  URLSession session({});
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(runTask(session.data(requestTo(fixture.url("/")))).data, "x");
  EXPECT_EQ(fixture.requestCount(), 5U);
  EXPECT_EQ(fixture.connectionsAccepted(), 5U);
}

// The server may have carried out what it did not answer: only the caller can know whether to ask
// again.
TEST(URLSessionData, ALostAnswerOnAKeptConnectionRepeatsIdempotentRequestsAlone) {
  const std::pair<const char*, bool> cases[] = {{"GET", true},   {"PUT", true},    {"DELETE", true},
                                                {"POST", false}, {"PATCH", false}, {"MOVE", false}};
  for (const auto& [method, isRepeated] : cases) {
    HttpFixture fixture;
    fixture.on("GET", "/first", Answer(200, "x"));
    fixture.on(method, "/", {Answer(200).closingInHead(0), Answer(200, "again")});
    URLSession session({});
    runTask(session.data(requestTo(fixture.url("/first"))));
    URLRequest request = secretRequest(fixture.url("/"), method);
    if (std::string_view(method).front() == 'P') request.httpBody = "body";
    EXPECT_EQ(codeOf(session.data(request)), isRepeated ? 0 : URLError::networkConnectionLost)
        << method;
    EXPECT_EQ(fixture.requestCount(method, "/"), isRepeated ? 2U : 1U) << method;
    EXPECT_EQ(fixture.waitForOutcome(1), AnswerOutcome::faulted);
  }
}

TEST(URLSessionData, APostToARedirectThatChangesNothingGoesOutOncePerStep) {
  HttpFixture fixture;
  fixture.on("POST", "/from", Answer::redirect(307, "/to"));
  fixture.on("POST", "/to", Answer(200, "x"));
  URLSession session({});
  for (int i = 0; i < 3; ++i) {
    URLRequest request = requestTo(fixture.url("/from"), "POST");
    request.httpBody = "body";
    EXPECT_EQ(runTask(session.data(request)).data, "x");
  }
  EXPECT_EQ(fixture.requestCount(), 6U);
  EXPECT_EQ(fixture.connectionsAccepted(), 1U);
}

TEST(URLSessionData, OneHostGetsNoMoreConnectionsThanAllowed) {
  HttpFixture fixture;
  HttpFixture otherHost;
  fixture.hold("GET", "/");
  otherHost.on("GET", "/", Answer(200, "free"));
  URLSessionConfiguration configuration;
  configuration.httpMaximumConnectionsPerHost = 2;
  URLSession session(configuration);
  std::vector<support::RunningTask<URLReply>> running;
  for (int i = 0; i < 6; ++i)
    running.push_back(startTask(session.data(requestTo(fixture.url("/")))));
  ASSERT_TRUE(fixture.waitForRequests(2));
  EXPECT_EQ(runTask(session.data(requestTo(otherHost.url("/")))).data, "free");
  for (int i = 0; i < 6; ++i) fixture.nextHeld().answer(Answer(200, "x"));
  for (auto& request : running) EXPECT_EQ(request.value().data, "x");
  EXPECT_EQ(fixture.maxConcurrentRequests(), 2U);
  EXPECT_EQ(fixture.connectionsAccepted(), 2U);
}

TEST(URLSessionData, SixConnectionsAreAllowedUnlessToldOtherwise) {
  HttpFixture fixture;
  fixture.hold("GET", "/");
  URLSession session({});
  std::vector<support::RunningTask<URLReply>> running;
  for (int i = 0; i < 8; ++i)
    running.push_back(startTask(session.data(requestTo(fixture.url("/")))));
  ASSERT_TRUE(fixture.waitForRequests(6));
  EXPECT_TRUE(support::staysTrue([&] { return fixture.requestCount() == 6; }, 50ms));
  for (int i = 0; i < 8; ++i) fixture.nextHeld().answer(Answer(200));
  for (auto& request : running) request.value();
}

TEST(URLSessionData, ABodyBeyondTheLimitStopsTheTransfer) {
  constexpr std::uint64_t kLimit = 1U << 20U;
  constexpr std::uint64_t kGigabyte = 1U << 30U;
  const Answer cases[] = {Answer::pattern(kGigabyte), Answer::endless(),
                          Answer::endless().chunked()};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    HttpFixture fixture({.tls = {}, .sendBufferBytes = 64 << 10, .receiveBufferBytes = {}});
    fixture.on("GET", "/", cases[i]);
    URLSessionConfiguration configuration;
    configuration.maximumDataBytes = kLimit;
    URLSession session(configuration);
    EXPECT_EQ(codeOf(session.data(secretRequest(fixture.url("/")))),
              URLError::dataLengthExceedsMaximum)
        << i;
    EXPECT_EQ(fixture.waitForOutcome(0), AnswerOutcome::abandoned) << i;
    // What the kernels on the way hold is beyond anybody's control; it is far less than what was on
    // offer.
    EXPECT_LT(fixture.request(0).answerBytesSent, kLimit + (128U << 20U)) << i;
  }
}

TEST(URLSessionData, ABodyAsLargeAsTheLimitIsFine) {
  HttpFixture fixture;
  fixture.on("GET", "/", Answer::pattern(100'000));
  fixture.on("GET", "/chunked", Answer::pattern(100'000).chunked());
  fixture.on("GET", "/more", Answer::pattern(100'001).chunked());
  URLSessionConfiguration configuration;
  configuration.maximumDataBytes = 100'000;
  URLSession session(configuration);
  EXPECT_EQ(runTask(session.data(requestTo(fixture.url("/")))).data.size(), 100'000U);
  EXPECT_EQ(runTask(session.data(requestTo(fixture.url("/chunked")))).data.size(), 100'000U);
  EXPECT_EQ(codeOf(session.data(secretRequest(fixture.url("/more")))),
            URLError::dataLengthExceedsMaximum);
}

TEST(URLSessionData, AHundredRequestsFromFourThreadsGetTheirOwnAnswers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  HttpFixture fixture;
  fixture.otherwise([](const ReceivedRequest& request) { return Answer(200, request.target); });
  URLSession session({});
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> wrong(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      std::vector<std::pair<std::string, support::RunningTask<URLReply>>> running;
      for (int i = 0; i < kEach; ++i) {
        const std::string target = "/" + std::to_string(thread) + "/" + std::to_string(i);
        running.emplace_back(target, startTask(session.data(requestTo(fixture.url(target)))));
      }
      for (auto& [target, request] : running) {
        if (request.value().data != target)
          wrong[static_cast<std::size_t>(thread)].push_back(target);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(wrong, Each(::testing::IsEmpty()));
  EXPECT_EQ(fixture.requestCount(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_LE(fixture.maxConcurrentRequests(), 6U);
  EXPECT_LE(fixture.connectionsAccepted(), 6U);
}

Task<std::vector<std::thread::id>> threadsAround(URLSession* session, URLRequest request) {
  std::vector<std::thread::id> threads{std::this_thread::get_id()};
  co_await session->data(std::move(request));
  threads.push_back(std::this_thread::get_id());
  co_return threads;
}

TEST(URLSessionData, AnswersAreDeliveredOnTheCallersOwnExecutor) {
  HttpFixture fixture;
  fixture.on("GET", "/", Answer(200));
  boost::asio::io_context context;  // outlives the session, whose thread may still be waking it
  URLSession session({});
  std::vector<std::thread::id> threads;
  boost::asio::co_spawn(context, threadsAround(&session, requestTo(fixture.url("/"))),
                        [&](const std::exception_ptr&, std::vector<std::thread::id> seen) {
                          threads = std::move(seen);
                        });
  context.run();
  EXPECT_THAT(threads, ElementsAre(std::this_thread::get_id(), std::this_thread::get_id()));
}

TEST(URLSessionData, TheSharedSessionIsOneAndWorks) {
  HttpFixture fixture;
  fixture.on("GET", "/", Answer(200, "x"));
  EXPECT_EQ(&URLSession::shared(), &URLSession::shared());
  EXPECT_EQ(runTask(URLSession::shared().data(requestTo(fixture.url("/")))).data, "x");
}

}  // namespace
}  // namespace kestrune::platform
