// Mapping timeline items to display records, as the timeline task does for every item of a batch
// and the history crawler for every page. Run build/bench/content/timeline_bench by hand.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "content/timeline_entry.h"
#include "matrix/client/timeline_build.h"

namespace {

using json = nlohmann::ordered_json;

// Measures map_timeline_item on 10,000 items kept in memory, with no forwarding task or channel
// around it. event_for() writes the raw event for an index, and items() parses its content and
// adds the sender's profile, reactions and receipts, so that each item has the extra parts a busy
// room would give it. Building happens before the timed loop, which does nothing but map.
json event_for(int i) {
    const std::string n = std::to_string(i);
    // Senders repeat every 7 events and kinds every 10. The two share no factor, so each kind
    // comes from all seven senders; a pair repeats after 70 events.
    json e = {{"event_id", "$e" + n},
              {"sender", "@user" + std::to_string(i % 7) + ":example.org"},
              {"origin_server_ts", 1000 + i}};
    // Of every ten events one is a join, one an image, one formatted text and seven plain text,
    // which makes 7,000 plain messages in the whole set.
    switch (i % 10) {
        case 0:
            e["type"] = "m.room.member";
            // In a membership event the state key names the member concerned, so an equal sender
            // means that the user joined on their own.
            e["state_key"] = e["sender"];
            e["content"] = {{"membership", "join"}, {"displayname", "Участник " + n}};
            break;
        case 1:
            e["type"] = "m.room.message";
            e["content"] = {{"msgtype", "m.image"},
                            {"body", "фото.png"},
                            {"url", "mxc://s/" + n},
                            {"info", {{"w", 800}, {"h", 600}, {"thumbnail_url", "mxc://s/t" + n}}}};
            break;
        case 2:
            e["type"] = "m.room.message";
            e["content"] = {{"msgtype", "m.text"},
                            {"body", "**x**"},
                            {"format", "org.matrix.custom.html"},
                            {"formatted_body",
                             "<p>Сделал <b>миграцию</b> " + n + ", см. <a href=\"https://example.org\">тут</a></p>"}};
            break;
        default:
            e["type"] = "m.room.message";
            e["content"] = {{"msgtype", "m.text"},
                            {"body", "Привет, как дела с задачей " + n + "? https://example.org/" + n}};
            break;
    }
    return e;
}

std::vector<mx::TimelineItemPtr> items() {
    std::vector<mx::TimelineItemPtr> out;
    for (int i = 0; i < 10000; ++i) {
        json e = event_for(i);
        mx::EventItem item;
        item.event_id = e["event_id"].get<std::string>();
        item.id = *mx::EventId::parse(*item.event_id);
        item.sender = e["sender"].get<std::string>();
        item.sender_profile = {mx::ProfileDetails::Kind::Ready, "Участник", false, "mxc://s/avatar"};
        item.timestamp = 1000 + i;
        // Has to come before e is moved into original_json below, as do the reads of the id and
        // the sender.
        item.content = mx::parse_content(e);
        // One reaction key with two senders, one of them the user the items are mapped for, so the
        // user's own reaction is among the input too.
        item.reactions = {{"👍", {{"@a:example.org", 5, "$r1", false}, {"@me:example.org", 3, "$r2", false}}}};
        // The second receipt has no time, which covers the optional case.
        item.read_receipts = {{"@a:example.org", 7}, {"@b:example.org", std::nullopt}};
        item.original_json = std::move(e);
        out.push_back(
            std::make_shared<const mx::TimelineItem>(mx::TimelineItem{"id" + std::to_string(i), std::move(item)}));
    }
    return out;
}

void BM_MapTenThousandTimelineItems(benchmark::State& state) {
    const auto all = items();
    for (auto _ : state) {
        for (const auto& item : all) {
            auto entry = kivo::content::map_timeline_item(item, "@me:example.org");
            benchmark::DoNotOptimize(entry);
        }
    }
    // Reported per item: one round adds 10,000.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_MapTenThousandTimelineItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
