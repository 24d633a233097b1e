/*
 * Feeds the switchboard and carries out its answers. Presses, releases, audio, network results and
 * timer ticks become events for `handle`, which runs on the board's strand, publishes the atomic
 * views, performs the returned actions and sets the timer again. Those actions start coroutines or
 * device-thread jobs, whose outcomes return to the strand as further events. The maps in `Impl`
 * have no lock, so they may be touched only on the strand. An id present in `conns` means the
 * connection is still wanted: a task that finds its id gone after a wait ends without reporting.
 */
#include "voice_typing/board.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <map>

#include "net/device_thread.hpp"
#include "net/runtime.hpp"
#include "shell/application.hpp"
#include "soniox/state.hpp"
#include "util/diag.hpp"
#include "util/queue.hpp"
#include "util/slot.hpp"
#include "voice_typing/connect.hpp"
#include "voice_typing/microphone.hpp"
#include "voice_typing/session.hpp"
#include "voice_typing/state.hpp"

namespace voice_typing {
namespace {

namespace asio = boost::asio;

// 200 ms of silence: 3,200 zero samples.
constexpr std::array<std::uint8_t, 6400> kSilence{};

// How much longer than the switchboard's connect limit the key request and the connect may take by themselves,
// so that the switchboard's deadline always comes first and an abandoned pair still ends.
constexpr std::chrono::seconds kOwnBoundMargin{1};

using Reply = std::optional<std::string>;

// A failed emit is ignored, and so is a listener that throws.
void emit_guarded(const std::weak_ptr<shell::Application>& app, std::string_view event,
                  const nlohmann::ordered_json& payload) {
  // The application is held weakly because a board can outlive it; after that, events are dropped.
  auto a = app.lock();
  if (!a) return;
  try {
    (void)a->emit(event, payload);
  } catch (...) {
  }
}

}  // namespace

struct Board::Impl {
  // `sender` and `speech_key` stay empty until `connected` fills them in. The language waits here
  // because the config frame needs it together with the key.
  struct Conn {
    std::string lang;
    std::string speech_key;
    std::optional<net::WsSender> sender;
  };
  // `stream` is empty while the device is still being opened; `running` is shared with `start_mic`
  // from the beginning.
  struct Mic {
    RunningFlag running;
    std::optional<MicStream> stream;
  };

  Impl(std::weak_ptr<shell::Application> a)
      : app(std::move(a)), strand(asio::make_strand(net::runtime_executor())), timer(strand) {}

  std::weak_ptr<shell::Application> app;
  // Must stay declared before `timer`, which is constructed from it.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // The deadline the timer is waiting for, or empty when no wait counts. A timer handler compares
  // its own deadline with this one to learn whether it is out of date.
  std::optional<Clock::time_point> armed;
  Switchboard switchboard{vt_timings()};
  std::uint64_t tickets = 0;
  // Presses still waiting for an answer, by ticket. The first `act::Reply` for a ticket removes
  // it, so a second one would find nothing and do nothing.
  std::map<std::uint64_t, util::Sender<Reply>> replies;
  std::map<ConnId, Conn> conns;
  std::map<SessionId, Mic> mics;

  // Everything below runs on `strand`.
  static void handle(const std::shared_ptr<Board>& self, const Event& event);
  static void perform(const std::shared_ptr<Board>& self, const Action& action);
  static void arm(const std::shared_ptr<Board>& self);
  static void open_mic(const std::shared_ptr<Board>& self, const act::OpenMic& a);
  static void release_mic(const std::shared_ptr<Board>& self, SessionId session);
  // The coroutines take their arguments by value because they go on after `handle` has returned
  // and its list of actions is gone. Their `self` keeps the board, and so `*impl_`, alive across
  // each wait.
  static asio::awaitable<void> open(std::shared_ptr<Board> self, act::Open a);
  static asio::awaitable<void> write(std::shared_ptr<Board> self, ConnId id, net::WsSender sender, Frame frame,
                                     Chunk chunk, std::string text);
  static asio::awaitable<void> read(std::shared_ptr<Board> self, ConnId id, net::WsReceiver receiver);

  // What the tasks report, turned into events outside any coroutine, where no temporary meets g++ 12's coroutine
  // faults.
  static void press(const std::shared_ptr<Board>& self, std::uint64_t ticket, std::string lang,
                    Credentials credentials, std::optional<std::string> device);
  static void release(const std::shared_ptr<Board>& self);
  static void connected(const std::shared_ptr<Board>& self, ConnId id, util::Result<Link>& link);
  static void wrote(const std::shared_ptr<Board>& self, ConnId id, const util::Result<void>& written);
  // Whether reading goes on.
  static bool received(const std::shared_ptr<Board>& self, ConnId id, std::optional<net::WsEvent>& item);
};

void Board::Impl::press(const std::shared_ptr<Board>& self, std::uint64_t ticket, std::string lang,
                        Credentials credentials, std::optional<std::string> device) {
  handle(self, ev::Press{ticket, std::move(lang), std::move(credentials), std::move(device)});
}

void Board::Impl::release(const std::shared_ptr<Board>& self) { handle(self, ev::Release{}); }

void Board::Impl::connected(const std::shared_ptr<Board>& self, ConnId id, util::Result<Link>& link) {
  auto& im = *self->impl_;
  // The entry in `conns` stays after a failure; only `act::Drop` erases it.
  if (!link) return handle(self, ev::ConnectFailed{id, link.error()});
  // `at` throws for an unknown id; `open` has just looked the id up, with no wait in between.
  auto& conn = im.conns.at(id);
  conn.speech_key = std::move(link->speech_key);
  // The sender has to be in place before `ev::Connected` is handled: the actions that event brings
  // may be writes, and a write to a connection without a sender is skipped.
  conn.sender.emplace(std::move(link->connection.sender));
  net::spawn(im.strand, read(self, id, std::move(link->connection.receiver)), "dictation reader");
  handle(self, ev::Connected{id});
}

void Board::Impl::wrote(const std::shared_ptr<Board>& self, ConnId id, const util::Result<void>& written) {
  if (written) return handle(self, ev::Written{id});
  handle(self, ev::WriteFailed{id, written.error()});
}

bool Board::Impl::received(const std::shared_ptr<Board>& self, ConnId id, std::optional<net::WsEvent>& item) {
  using K = net::WsEvent::Kind;
  // A receiver with nothing more to give counts as a normal close, reported without a reason; an
  // error below carries its text as the reason.
  if (!item || item->kind == K::Close) {
    handle(self, ev::Closed{id, std::nullopt});
    return false;
  }
  if (item->kind == K::Error) {
    handle(self, ev::Closed{id, std::move(item->data)});
    return false;
  }
  // Other kinds of item are passed over, and reading goes on.
  if (item->kind == K::Text) handle(self, ev::Message{id, std::move(item->data)});
  return true;
}

// The one way into the switchboard. It must run on the strand, since neither the switchboard nor
// the maps are locked.
void Board::Impl::handle(const std::shared_ptr<Board>& self, const Event& event) {
  auto& im = *self->impl_;
  const auto actions = im.switchboard.on(event, Clock::now());
  const auto& sb = im.switchboard;
  // The views are stored before the actions are performed, so whoever is woken by a reply or an
  // emitted event already reads the new state.
  self->running_.store(sb.running());
  self->session_id_.store(sb.session_id());
  self->conn_id_.store(sb.conn_id());
  self->warm_.store(sb.warm().has_value());
  self->idle_.store(sb.idle());
  for (const auto& a : actions) perform(self, a);
  // Any event may move the next deadline, so the timer is looked at after each one.
  arm(self);
}

void Board::Impl::perform(const std::shared_ptr<Board>& self, const Action& action) {
  auto& im = *self->impl_;
  // A `return` inside the visitor ends only this action; `handle` goes on with the next.
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, act::Reply>) {
          if (auto it = im.replies.find(a.ticket); it != im.replies.end()) {
            (void)it->second.try_send(a.error);
            im.replies.erase(it);
          }
        } else if constexpr (std::is_same_v<A, act::State>) {
          nlohmann::ordered_json payload;
          payload["state"] = a.state;
          payload["message"] = a.message ? nlohmann::ordered_json(*a.message) : nlohmann::ordered_json(nullptr);
          payload["session_id"] = a.session;
          emit_guarded(im.app, "vt:state", payload);
        } else if constexpr (std::is_same_v<A, act::Transcript>) {
          emit_guarded(im.app, "vt:transcript", to_json(a.event));
        } else if constexpr (std::is_same_v<A, act::OpenMic>) {
          open_mic(self, a);
        } else if constexpr (std::is_same_v<A, act::ReleaseMic>) {
          release_mic(self, a.session);
        } else if constexpr (std::is_same_v<A, act::Open>) {
          // The entry must exist before the task looks for it: `open` takes a missing id to mean
          // that the connection was given up.
          im.conns[a.conn] = Conn{a.lang, {}, std::nullopt};
          net::spawn(im.strand, open(self, a), "dictation connect");
        } else if constexpr (std::is_same_v<A, act::Write>) {
          auto it = im.conns.find(a.conn);
          if (it == im.conns.end() || !it->second.sender) return;
          std::string text;
          // Built only now, because the key is not known until the connection has opened.
          if (a.frame == Frame::Config) text = build_config(it->second.speech_key, it->second.lang).dump();
          if (a.frame == Frame::Finalize) text = R"({"type":"finalize"})";
          if (a.frame == Frame::Keepalive) text = R"({"type":"keepalive"})";
          // The task gets its own copy of the sender, so erasing the entry does not pull it away
          // in the middle of a write.
          net::spawn(im.strand, write(self, a.conn, *it->second.sender, a.frame, a.chunk, std::move(text)),
                     "dictation write");
        } else if constexpr (std::is_same_v<A, act::Drop>) {
          auto it = im.conns.find(a.conn);
          if (it == im.conns.end()) return;
          // The abort comes before the erase, which destroys this sender. Tasks still waiting on
          // the connection then find the id gone and stay silent.
          if (it->second.sender) it->second.sender->abort();
          im.conns.erase(it);
        } else if constexpr (std::is_same_v<A, act::Log>) {
          util::diag(a.text);
        }
      },
      action);
}

// Sets the timer to the switchboard's next deadline and leaves it alone when that has not changed.
void Board::Impl::arm(const std::shared_ptr<Board>& self) {
  auto& im = *self->impl_;
  const auto next = im.switchboard.next_deadline();
  if (next == im.armed) return;
  im.armed = next;
  im.timer.cancel();
  if (!next) return;
  im.timer.expires_at(*next);
  im.timer.async_wait(
      asio::bind_executor(im.strand, [weak = std::weak_ptr<Board>(self), at = *next](boost::system::error_code ec) {
        auto self = weak.lock();
        // Cancelling does not recall a handler that is already queued with success. If the
        // deadline moved from 10 s to 12 s just as the timer fired, the old handler finds 12 s in
        // `armed`, not its own 10 s, and returns.
        if (ec || !self || self->impl_->armed != at) return;
        // Cleared before the event, so that `arm` sets the timer again even if the switchboard
        // names the same deadline once more.
        self->impl_->armed.reset();
        handle(self, ev::Tick{soniox::RUNNING.load(std::memory_order_acquire)});
      }));
}

void Board::Impl::open_mic(const std::shared_ptr<Board>& self, const act::OpenMic& a) {
  auto& im = *self->impl_;
  auto running = std::make_shared<std::atomic<bool>>(true);
  im.mics[a.session] = Mic{running, std::nullopt};
  // The capture thread hands each chunk to the strand and never waits.
  ChunkSink sink = [weak = std::weak_ptr<Board>(self), session = a.session](AudioChunk chunk) {
    auto board = weak.lock();
    if (!board) return;
    // One immutable chunk is shared by the event and whatever holds on to it, without copying the
    // samples.
    auto held = std::make_shared<const AudioChunk>(std::move(chunk));
    // The strand runs the chunks of one capture thread in the order they were posted.
    asio::post(board->impl_->strand, [board, session, held] { handle(board, ev::Audio{session, held}); });
  };
  // Opening a device may block for as long as the device likes: never on the strand, whose next event may be the
  // release of this very press.
  net::post_to_device_thread([self, session = a.session, device = a.device, sink = std::move(sink), running] {
    auto opened = std::make_shared<util::Result<MicStream>>(start_mic(sink, running, device));
    // Counted on the device thread as soon as the stream exists, before the strand hears of it. A
    // failed opening is never counted, and `release_mic` takes the count back only after the
    // stream is destroyed.
    if (*opened) self->mics_open_.fetch_add(1);
    asio::post(self->impl_->strand, [self, session, opened] {
      auto& im = *self->impl_;
      if (!*opened) {
        im.mics.erase(session);
        handle(self, ev::MicFailed{session, opened->error()});
        return;
      }
      im.mics[session].stream = std::move(**opened);
      handle(self, ev::MicOpened{session});
    });
  });
}

void Board::Impl::release_mic(const std::shared_ptr<Board>& self, SessionId session) {
  auto& im = *self->impl_;
  auto it = im.mics.find(session);
  if (it == im.mics.end()) return;
  // Cleared at once on the strand, ahead of the device thread's slower work of stopping the
  // stream.
  it->second.running->store(false);
  auto stream = std::make_shared<std::optional<MicStream>>(std::move(it->second.stream));
  im.mics.erase(it);
  // No stream has been stored for this session, so there is nothing to stop and nothing to take
  // off the count.
  if (!*stream) return;
  net::post_to_device_thread([self, stream] {
    if ((*stream)->stream) stop_stream_loudly(*(*stream)->stream);
    stream->reset();
    self->mics_open_.fetch_sub(1);
  });
}

asio::awaitable<void> Board::Impl::open(std::shared_ptr<Board> self, act::Open a) {
  auto& im = *self->impl_;
  const auto timings = im.switchboard.timings();
  auto link = co_await key_and_connect(std::move(a.credentials), timings.connect_limit + kOwnBoundMargin,
                                       timings.write);
  // Looked up only after the wait: a reference taken before it could have been erased by
  // `act::Drop`.
  auto it = im.conns.find(a.conn);
  // Given up meanwhile: what was opened goes with `link`.
  if (it == im.conns.end()) co_return;
  connected(self, a.conn, link);
}

asio::awaitable<void> Board::Impl::write(std::shared_ptr<Board> self, ConnId id, net::WsSender sender, Frame frame,
                                         Chunk chunk, std::string text) {
  util::Result<void> written;
  switch (frame) {
    case Frame::Audio:
      // `chunk` is dereferenced only for `Frame::Audio`.
      written = co_await sender.send_binary(*chunk);
      break;
    case Frame::Silence:
      written = co_await sender.send_binary(kSilence);
      break;
    case Frame::Close:
      written = co_await sender.send_close();
      break;
    case Frame::Config:
    case Frame::Finalize:
    case Frame::Keepalive:
    case Frame::EndOfAudio:
      written = co_await sender.send_text(text);
      break;
  }
  // A write that ends after its connection was dropped, its failure included, is not reported.
  if (self->impl_->conns.contains(id)) wrote(self, id, written);
}

asio::awaitable<void> Board::Impl::read(std::shared_ptr<Board> self, ConnId id, net::WsReceiver receiver) {
  for (;;) {
    auto item = co_await receiver.receive();
    // The id is checked first, so an item that arrives after the drop is thrown away. `received`
    // ends the loop after a close or an error.
    if (!self->impl_->conns.contains(id) || !received(self, id, item)) co_return;
  }
}

Board::Board(std::weak_ptr<shell::Application> app) : impl_(std::make_unique<Impl>(std::move(app))) {}
Board::~Board() = default;

asio::awaitable<util::Result<void>> Board::press(std::string lang, Credentials credentials,
                                                 std::optional<std::string> device) {
  // Room for one reply is enough, as each press gets its own queue.
  auto [tx, rx] = util::make_queue<Reply>(1);
  asio::post(impl_->strand, [self = shared_from_this(), tx = std::move(tx), lang = std::move(lang),
                             credentials = std::move(credentials), device = std::move(device)]() mutable {
    auto& im = *self->impl_;
    const std::uint64_t ticket = ++im.tickets;
    im.replies.emplace(ticket, std::move(tx));
    // New timings are taken up only when no dictation or connection is left, so those under way
    // keep the limits they started with.
    if (im.switchboard.idle()) im.switchboard.set_timings(vt_timings());
    Impl::press(self, ticket, std::move(lang), std::move(credentials), std::move(device));
  });
  auto reply = co_await rx.receive();
  // An empty receive means that the sender went away without answering. A received reply that is
  // itself empty means success, and one with text is the start's error.
  if (!reply) co_return util::err("interrupted");
  if (*reply) co_return util::err(std::move(**reply));
  co_return util::Result<void>{};
}

asio::awaitable<void> Board::release() {
  auto [tx, rx] = util::make_queue<bool>(1);
  asio::post(impl_->strand, [self = shared_from_this(), tx = std::move(tx)]() mutable {
    // `handle` has returned before the reply is sent, so the views already show the release when
    // the caller goes on.
    Impl::release(self);
    (void)tx.try_send(true);
  });
  (void)co_await rx.receive();
}

std::shared_ptr<Board> board(const shell::AppHandle& app) {
  auto& a = app.app();
  return std::static_pointer_cast<Board>(a.module_state("voice_typing", [&a] {
    auto made = std::make_shared<Board>(a.weak_from_this());
    // NOTE: a board outlives its application while its connections close, and is kept to the end of the process
    // like the runtime it runs on: at exit its connections are never torn down after the runtime has stopped.
    static auto* kept = new util::Slot<std::vector<std::shared_ptr<Board>>>;
    // The lock lasts to the end of this statement, enough to guard the push.
    kept->lock()->push_back(made);
    return made;
  }));
}

}  // namespace voice_typing
