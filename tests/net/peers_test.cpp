// The substitute peers behave as later tests rely on: the speech service's default answers and demo
// playback, the Messages API's unavailable model and its stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "net/endpoints.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "peer_process.hpp"
#include "run_sync.hpp"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testsupport::PeerProcess;
using testsupport::run_sync;

// Throws on failure because GoogleTest's ASSERT macros cannot be used in a function that returns a
// value.
net::WsConnection open(PeerProcess& peer) {
  auto r = run_sync(net::ws_connect(peer.url("ws", "/transcribe-websocket")));
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

// Events other than text and Close are passed over. The two ways a connection can end give
// different markers, so a test can tell a proper Close from a stream that just stopped.
std::string next_text(net::WsConnection& c) {
  for (;;) {
    auto e = run_sync(c.receiver.receive());
    if (!e) return "<end of stream>";
    if (e->kind == net::WsEvent::Kind::Text) return e->data;
    if (e->kind == net::WsEvent::Kind::Close) return "<close>";
  }
}

TEST(SpeechPeer, ScriptedTokensThenFinalizeAndEndOfAudio) {
  PeerProcess speech("speech", nullptr);
  const json partial = {{"text", "hel"}, {"is_final", false}};
  // Two rules: one sends a partial token once 3,200 bytes of audio have come in, the other answers
  // a keepalive with text that is not JSON. What follows for finalize and for the end of audio is
  // not scripted and is the peer's default.
  speech.call({{"cmd", "script"},
               {"rules",
                {{{"on", "audio"}, {"bytes", 3200}, {"do", {{{"tokens", {partial}}}}}},
                 {{"on", "keepalive"}, {"do", {{{"send", "not json"}}}}}}}});
  auto c = open(speech);
  const std::vector<std::uint8_t> chunk(1920, 0);
  ASSERT_TRUE(run_sync(c.sender.send_text(R"({"api_key":"k"})")).ok());
  // 1,920 bytes are below the rule's 3,200, so this chunk alone sets nothing off.
  ASSERT_TRUE(run_sync(c.sender.send_binary(chunk)).ok());
  ASSERT_TRUE(run_sync(c.sender.send_binary(chunk)).ok());  // 3,840 bytes: the audio rule fires
  EXPECT_EQ(next_text(c), R"({"tokens":[{"is_final":false,"text":"hel"}]})");
  ASSERT_TRUE(run_sync(c.sender.send_text(R"({"type":"keepalive"})")).ok());
  EXPECT_EQ(next_text(c), "not json");
  ASSERT_TRUE(run_sync(c.sender.send_text(R"({"type":"finalize"})")).ok());
  // The partial "hel" comes back as final, followed by the "<fin>" marker.
  EXPECT_EQ(next_text(c), R"({"tokens":[{"is_final":true,"text":"hel"},{"is_final":true,"text":"<fin>"}]})");
  // An empty text message means the end of the audio. The peer answers with finished and then
  // closes.
  ASSERT_TRUE(run_sync(c.sender.send_text("")).ok());
  EXPECT_EQ(next_text(c), R"({"finished":true,"tokens":[]})");
  EXPECT_EQ(next_text(c), "<close>");

  const auto frames = speech.call({{"cmd", "record"}})["connections"][0]["frames"];
  // The key, two audio chunks, the keepalive, the finalize and the empty message, in the order
  // sent.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0]["text"], R"({"api_key":"k"})");
  EXPECT_EQ(frames[1]["size"], 1920);
  EXPECT_EQ(frames[5]["text"], "");
}

// A client that splits its messages (Beast's default) is caught: the record counts the frames.
TEST(SpeechPeer, RecordsTheFramesOfAFragmentedMessage) {
  PeerProcess speech("speech", nullptr);
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(speech.port())});
  ws.handshake("127.0.0.1", "/transcribe-websocket");
  ws.auto_fragment(true);
  // With fragmenting on, the write buffer sets the frame size: 8,193 bytes go out as 4,096, 4,096
  // and 1, which are the three fragments expected below.
  ws.write_buffer_bytes(4096);
  ws.text(true);
  ws.write(boost::asio::buffer(std::string(4096 * 2 + 1, 'x')));
  ws.binary(true);
  ws.write(boost::asio::buffer(std::vector<std::uint8_t>(100, 0)));
  ws.close({});
  // The peer writes its record in another process, so the test waits until the close shows there
  // before it counts.
  ASSERT_TRUE(testsupport::wait_until([&] { return speech.call({{"cmd", "record"}})["connections"][0]["closed"] == true; }));
  const auto frames = speech.call({{"cmd", "record"}})["connections"][0]["frames"];
  // The text, the binary message and the Close. The record joins the fragments into one entry with
  // a count, and a message sent in one frame has no such key.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["fragments"], 3);
  EXPECT_FALSE(frames[1].contains("fragments"));
}

// Each word goes out once the audio reaches its end; a sentence's translation follows in a message of its own.
TEST(SpeechPeer, DemoPlaysTheTranscriptAtTheRecordingsTimes) {
  // The process id keeps test runs at the same time from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("orvane-demo-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the peer starts.
  std::ofstream(file) << json{{"language", "en"},
                              {"translation_language", "es"},
                              {"sentences",
                               {{{"speaker", "2"}, {"start_ms", 0}, {"end_ms", 1100}, {"text", "Hello there."},
                                 {"translation", "Hola a todos."}},
                                {{"speaker", "1"}, {"start_ms", 1500}, {"end_ms", 1900}, {"text", "Bye."},
                                 {"translation", "Adiós."}}}}}
                             .dump();
  PeerProcess speech("speech", nullptr, {"--demo", file.string()});
  auto c = open(speech);
  ASSERT_TRUE(run_sync(c.sender.send_text("{}")).ok());
  // One millisecond of audio is 32 bytes, so 500 ms are sent as 16,000 bytes of silence. The peer
  // goes by the amount of audio received and not by the clock, so the test need not wait.
  auto hear_ms = [&](std::size_t ms) { ASSERT_TRUE(run_sync(c.sender.send_binary(std::vector<std::uint8_t>(ms * 32, 0))).ok()); };
  // Takes one message from the peer and gives both its token texts, for a short comparison, and
  // the full tokens, for their times and speakers.
  auto next_tokens = [&] {
    auto tokens = json::parse(next_text(c))["tokens"];
    std::vector<std::string> texts;
    for (const auto& t : tokens) texts.push_back(t["text"]);
    return std::pair{texts, tokens};
  };
  using Texts = std::vector<std::string>;

  hear_ms(500);  // "Hello" takes 5 of the first sentence's 11 letters: it ends at 500 ms
  auto [hello, hello_tokens] = next_tokens();
  EXPECT_EQ(hello, Texts{"Hello"});
  EXPECT_EQ(hello_tokens[0]["speaker"], "2");
  EXPECT_EQ(hello_tokens[0]["end_ms"], 500);

  // This brings the total to 1,900 ms, where the second sentence ends. One chunk thus releases
  // four messages, read in turn below: the rest of the first sentence, its translation, the second
  // sentence and its translation.
  hear_ms(1400);
  auto [there, there_tokens] = next_tokens();
  // The last word of a sentence comes with an "<end>" token in the same message.
  EXPECT_EQ(there, (Texts{" there.", "<end>"}));
  // A word starts where the one before it ended: 1,100 ms times 5/11 gives 500.
  EXPECT_EQ(there_tokens[0]["start_ms"], 500);
  EXPECT_EQ(there_tokens[0]["end_ms"], 1100);
  auto [hola, hola_tokens] = next_tokens();
  // Tokens keep their leading space, so joining them restores the sentence.
  EXPECT_EQ(hola, (Texts{"Hola", " a", " todos."}));
  for (const auto& t : hola_tokens) EXPECT_EQ(t["translation_status"], "translation");
  auto [bye, bye_tokens] = next_tokens();
  EXPECT_EQ(bye, (Texts{"Bye.", "<end>"}));
  EXPECT_EQ(bye_tokens[0]["speaker"], "1");
  EXPECT_EQ(bye_tokens[0]["start_ms"], 1500);
  EXPECT_EQ(next_tokens().first, Texts{"Adiós."});
  std::filesystem::remove(file);
}

// The faults a test can stage, as a plain client sees them, and the client's Close frames in the record.
TEST(SpeechPeer, StagedFaultsAndTheClientsCloseFrames) {
  namespace websocket = boost::beast::websocket;
  using Ws = websocket::stream<boost::asio::ip::tcp::socket>;
  PeerProcess speech("speech", nullptr);
  boost::asio::io_context io;
  // Opens the TCP connection alone, so the handshake can be tried separately where a refusal is
  // expected.
  auto connect = [&](Ws& ws) {
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(speech.port())});
  };
  // `nth` is the number of connections the record should then show. Waiting for it makes sure the
  // peer knows this connection before the test pushes anything to it. The refused handshake is not
  // counted, so the first call passes 1.
  auto open_started = [&](Ws& ws, std::size_t nth) {
    connect(ws);
    ws.handshake("127.0.0.1", "/transcribe-websocket");
    ws.write(boost::asio::buffer(std::string("{}")));
    ASSERT_TRUE(testsupport::wait_until([&] { return speech.call({{"cmd", "record"}})["connections"].size() == nth; }));
  };
  boost::beast::flat_buffer buffer;
  auto next = [&](Ws& ws, boost::system::error_code& ec) {
    // Beast appends to the buffer, so without this a message would come back with the earlier ones
    // in front of it.
    buffer.clear();
    ws.read(buffer, ec);
    return boost::beast::buffers_to_string(buffer.data());
  };
  boost::system::error_code ec;

  // The count limits the refusal to one handshake; the next connection is accepted again.
  speech.call({{"cmd", "accept"}, {"mode", "reject"}, {"status", 418}, {"count", 1}});
  Ws refused(io);
  connect(refused);
  websocket::response_type answer;
  // This overload fills in the HTTP answer even when the upgrade is declined, which makes the
  // status readable.
  refused.handshake(answer, "127.0.0.1", "/transcribe-websocket", ec);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  EXPECT_EQ(answer.result_int(), 418u);

  Ws faulty(io);
  open_started(faulty, 1);
  std::string pinged;
  // Beast handles a ping inside a read and does not return it as a message. The callback therefore
  // runs during a later call of next(), and `pinged` has to outlive the reads.
  faulty.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind == websocket::frame_type::ping) pinged = std::string(payload);
  });
  // The peer carries these out in order: a text message in three fragments, a binary message, a
  // ping, and a frame that breaks off partway.
  speech.call({{"cmd", "push"},
               {"do", {{{"fragments", {"ab", "cd", "ef"}}}, {{"binary", "\x01"}}, {{"ping", "hi"}},
                       {{"cut_mid_frame", "never whole"}}}}});
  // Beast puts the fragments together, so the reader sees one message.
  EXPECT_EQ(next(faulty, ec), "abcdef");
  EXPECT_TRUE(faulty.got_text());
  EXPECT_EQ(next(faulty, ec), "\x01");
  EXPECT_TRUE(faulty.got_binary());
  // This read takes in the ping and then meets the broken frame, so its returned text is of no
  // use.
  next(faulty, ec);
  EXPECT_EQ(pinged, "hi");
  // The error must not be `closed`, which would mean that a proper Close frame had arrived.
  EXPECT_TRUE(ec && ec != websocket::error::closed) << ec.message();

  // The service's Close frame carries its code and reason; the client's answer echoes the code.
  Ws closed_by_service(io);
  open_started(closed_by_service, 2);
  speech.call({{"cmd", "push"}, {"do", {{{"close_code", 1013}, {"reason", "try later"}}}}});
  next(closed_by_service, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(closed_by_service.reason().code, 1013);
  EXPECT_EQ(closed_by_service.reason().reason, "try later");

  Ws closing(io);
  open_started(closing, 3);
  closing.close({static_cast<websocket::close_code>(4001), "done"});
  // Index 2 is the third accepted connection, matching the count passed to open_started.
  ASSERT_TRUE(testsupport::wait_until([&] { return speech.call({{"cmd", "record"}})["connections"][2]["closed"] == true; }));
  const json conns = speech.call({{"cmd", "record"}})["connections"];
  // The answer that Beast sends by itself repeats the code 1013 but not the reason, so the record
  // has an empty one.
  EXPECT_EQ(conns[1]["client_close"], (json{{"type", "close"}, {"code", 1013}, {"reason", ""}}));
  EXPECT_EQ(conns[2]["frames"].back(), (json{{"type", "close"}, {"code", 4001}, {"reason", "done"}}));
  // A Close begun by the client appears twice in the record: as the last frame and under a key of
  // its own.
  EXPECT_EQ(conns[2]["client_close"], conns[2]["frames"].back());
}

TEST(MessagesPeer, UnavailablePrimaryModelAndStreamedReply) {
  PeerProcess messages("messages", nullptr);
  // The first model is set as unavailable, and for other models the reply is streamed in two
  // pieces.
  messages.call({{"cmd", "messages"}, {"unavailable", {"claude-sonnet-4-6"}}, {"pieces", {"A", "B"}}});
  net::HttpClient client;
  // Returns the status with the whole body as text, so an error answer and a stream can be checked
  // alike. A transport failure throws, as ASSERT cannot be used here.
  auto ask = [&](const std::string& model) {
    const json body = {{"model", model}, {"stream", true}};
    auto r = run_sync(client.send({"POST", messages.url("http", "/v1/messages"), {}, body.dump()}));
    if (!r) throw std::runtime_error(r.error());
    return std::pair{r->status(), run_sync(r->text()).value()};
  };
  auto [status, body] = ask("claude-sonnet-4-6");
  EXPECT_EQ(status, 404u);
  EXPECT_THAT(body, HasSubstr("not_found_error"));
  std::tie(status, body) = ask("claude-haiku-4-5-20251001");
  EXPECT_EQ(status, 200u);
  // The stream is searched for single pieces and not compared whole. Keys inside the delta are in
  // alphabetical order, text before type.
  EXPECT_THAT(body, HasSubstr(R"("delta":{"text":"A","type":"text_delta"})"));
  EXPECT_THAT(body, HasSubstr(R"(data: {"type":"message_stop"})"));
}

}  // namespace
