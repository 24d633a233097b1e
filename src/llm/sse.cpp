#include "llm/sse.hpp"

#include <fmt/format.h>

#include "util/json_strict.hpp"
#include "util/utf8.hpp"

namespace llm {

namespace {

constexpr std::string_view kDataField = "data: ";

// The members of one data line that the reader looks at. Text that is not such a JSON object (bad JSON,
// a member of the wrong type or given twice) reads as nothing.
struct SseData {
  std::optional<std::string> type;
  std::optional<std::string> delta_type;
  std::optional<std::string> delta_text;
};

std::optional<SseData> read_sse_data(std::string_view data) {
  auto parsed = util::parse_strict(data);
  if (!parsed) return std::nullopt;
  util::Record rec(*parsed);
  SseData out;
  out.type = rec.optional<std::string>("type");
  if (!rec.ok()) return std::nullopt;
  // Looked up in place: the delta comes from outside and is never copied.
  const auto delta = parsed->find("delta");
  if (delta != parsed->end() && !delta->is_null()) {
    util::Record d(*delta);
    out.delta_type = d.optional<std::string>("type");
    out.delta_text = d.optional<std::string>("text");
    if (!d.ok()) return std::nullopt;
  }
  return out;
}

}  // namespace

void SseReader::feed(std::string_view frame, std::vector<StreamEvent>& out) {
  if (stopped_) return;
  if (frame.size() > kMaxStreamBytes - received_)
    return read_failed(fmt::format("response body larger than {} bytes", kMaxStreamBytes), out);
  received_ += frame.size();
  std::string_view bytes = frame;
  std::string joined;
  if (!carry_.empty()) {
    // Rare: a character was split between frames, so its start is joined to this frame once.
    joined = carry_ + std::string(frame);
    bytes = joined;
  }
  const std::size_t kept = util::append_lossy(pending_, bytes, util::Tail::Keep);
  carry_.assign(bytes.substr(bytes.size() - kept));

  std::size_t begin = 0;
  for (;;) {
    const std::size_t from = searched_ > begin ? searched_ - 1 : begin;
    const std::size_t blank = pending_.find("\n\n", from);
    if (blank == std::string::npos) break;
    if (blank - begin > kMaxEventBytes) return event_too_long(out);
    read_event(std::string_view(pending_).substr(begin, blank - begin), out);
    if (stopped_) return;
    begin = blank + 2;
    searched_ = begin;
  }
  pending_.erase(0, begin);
  searched_ = pending_.size();
  // The event under way is at least this long: a final line feed may be the first of its blank line.
  if (pending_.size() - (pending_.ends_with('\n') ? 1 : 0) > kMaxEventBytes) event_too_long(out);
}

void SseReader::event_too_long(std::vector<StreamEvent>& out) {
  read_failed(fmt::format("event longer than {} bytes", kMaxEventBytes), out);
}

void SseReader::end_of_body(std::vector<StreamEvent>& out) {
  if (!stopped_) stop(out);
}

void SseReader::read_failed(std::string_view description, std::vector<StreamEvent>& out) {
  if (stopped_) return;
  out.push_back({StreamEvent::Kind::Error, fmt::format("Stream read error: {}", description)});
  stop(out);
}

void SseReader::stop(std::vector<StreamEvent>& out) {
  out.push_back({StreamEvent::Kind::Done, {}});
  stopped_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  carry_.clear();
}

void SseReader::read_event(std::string_view event, std::vector<StreamEvent>& out) {
  while (!stopped_) {
    const std::size_t lf = event.find('\n');
    std::string_view line = event.substr(0, lf);
    // A line ended by CR LF loses its CR; the event's last line has no line feed of its own.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kDataField)) read_data(line.substr(kDataField.size()), out);
    if (lf == std::string_view::npos) break;
    event.remove_prefix(lf + 1);
  }
}

void SseReader::read_data(std::string_view data, std::vector<StreamEvent>& out) {
  if (util::trim_white_space(data) == "[DONE]") return stop(out);
  auto d = read_sse_data(data);
  if (!d || !d->type) return;
  if (*d->type == "error") {
    out.push_back({StreamEvent::Kind::Error, fmt::format("Claude stream error: {}", data)});
    return stop(out);
  }
  if (*d->type == "message_stop") return stop(out);
  if (*d->type == "content_block_delta" && d->delta_type == "text_delta" && d->delta_text)
    out.push_back({StreamEvent::Kind::Chunk, std::move(*d->delta_text)});
}

}  // namespace llm
