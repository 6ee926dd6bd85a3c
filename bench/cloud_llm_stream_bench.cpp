// The hosted stream reader's throughput on a recorded event stream, against a plain memchr
// scan of the same bytes (the floor any line reader pays). The stream is cut into the 16 KiB
// pieces libcurl typically hands over. Compare the bytes_per_second columns.
#include "engines/hosted/cloud_llm_wire.hpp"
#include "engines/hosted/stream_readers.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qir::stream_readers::SseEvent;
using qir::stream_readers::SseReader;

constexpr std::size_t PIECE = 16 * 1024;

// A long Anthropic reply as the API streams it: text deltas of 1 to 60 characters, with
// the usual framing events around them and a ping now and then.
const std::string& anthropic_recording() {
    static const std::string bytes = [] {
        using nlohmann::json;
        auto event = [](const char* name, const json& data) { return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n"; };
        std::string out = event("message_start", {{"type", "message_start"},
                                                   {"message", {{"id", "msg_01"}, {"type", "message"}, {"role", "assistant"},
                                                                {"content", json::array()}, {"model", "claude-sonnet-5-5"},
                                                                {"usage", {{"input_tokens", 2048}, {"output_tokens", 1}}}}}});
        out += event("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
        const std::string words = "The quarterly numbers show steady growth across \"all\" regions; margins held at 41%.\n";
        for (std::size_t i = 0; out.size() < 8 * 1024 * 1024; ++i) {
            std::size_t length = 1 + (i * 7919) % 60;
            std::string piece = words.substr(i % 23, std::min(length, words.size() - i % 23));
            out += event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
            if (i % 500 == 0) out += event("ping", {{"type", "ping"}});
        }
        out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
        out += event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 90000}}}});
        out += event("message_stop", {{"type", "message_stop"}});
        return out;
    }();
    return bytes;
}

template <class Feed>
void over_pieces(const std::string& bytes, Feed&& feed) {
    for (std::size_t at = 0; at < bytes.size(); at += PIECE) feed(std::string_view(bytes).substr(at, PIECE));
}

void MemchrLineScan(benchmark::State& state) {
    const std::string& bytes = anthropic_recording();
    for (auto _ : state) {
        std::size_t lines = 0;
        over_pieces(bytes, [&](std::string_view piece) {
            for (const char* at = piece.data(); (at = static_cast<const char*>(std::memchr(at, '\n', piece.data() + piece.size() - at))); ++at) ++lines;
        });
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(MemchrLineScan);

void SseReaderEvents(benchmark::State& state) {
    const std::string& bytes = anthropic_recording();
    for (auto _ : state) {
        SseReader reader;
        std::size_t events = 0;
        over_pieces(bytes, [&](std::string_view piece) { reader.feed(piece, [&](const SseEvent&) { return ++events, true; }); });
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(SseReaderEvents);

// The whole read path of a hosted reply: events, their JSON, and the text put together.
void SseReaderAndAnthropicDecoder(benchmark::State& state) {
    const std::string& bytes = anthropic_recording();
    for (auto _ : state) {
        SseReader reader;
        qir::cloud_llm::StreamDecoder decoder(qir::cloud_llm::WireFormat::Anthropic);
        std::string reply;
        over_pieces(bytes, [&](std::string_view piece) {
            reader.feed(piece, [&](const SseEvent& event) {
                return decoder.on_event(event, [&](std::string_view text) { reply.append(text); }).has_value();
            });
        });
        if (!decoder.done()) state.SkipWithError("the recording did not end");
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(SseReaderAndAnthropicDecoder);

}  // namespace
