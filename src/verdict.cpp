#include "verdict.hpp"

#include <array>

#include "sections.hpp"

namespace papyrodesk {

namespace {

constexpr std::array<char, max_line_feeds> line_feeds = [] {
    std::array<char, max_line_feeds> all{};
    all.fill('\n');
    return all;
}();

}  // namespace

std::size_t size_of(const Plan& plan) {
    return plan.line_feeds + sections.size() - plan.skip;
}

std::string_view line_feeds_of(const Plan& plan) {
    return {line_feeds.data(), plan.line_feeds};
}

std::string_view sections_of(const Plan& plan) {
    return last_bytes(sections, sections.size() - plan.skip);
}

bool is_written(std::string_view text, const Plan& plan) {
    return text.size() == size_of(plan) &&
           first_bytes(text, plan.line_feeds) == line_feeds_of(plan) &&
           ends_with(text, sections_of(plan));
}

std::size_t bytes_in_common(std::string_view text, const Plan& plan) {
    const std::string_view parts[] = {line_feeds_of(plan), sections_of(plan)};
    std::size_t common = 0;
    for (const std::string_view part : parts) {
        for (const char c : part) {
            if (common == text.size() || text[common] != c) {
                return common;
            }
            ++common;
        }
    }
    return common;
}

std::size_t last_bytes_in_common(std::string_view text, const Plan& plan) {
    const std::string_view parts[] = {sections_of(plan), line_feeds_of(plan)};  // last first
    std::size_t common = 0;
    for (const std::string_view part : parts) {
        for (std::size_t i = part.size(); i > 0; --i) {
            if (common == text.size() || text[text.size() - 1 - common] != part[i - 1]) {
                return common;
            }
            ++common;
        }
    }
    return common;
}

Look look_at_bytes(std::string_view found, Written written, const Plan& plan) {
    const std::uint64_t end = written.at + written.length;
    // The byte past them, where there is one, is another writer's.
    const bool longer = found.size() > written.length;
    found = first_bytes(found, written.length);
    const std::size_t reached = found.size();
    written.still_there = bytes_in_common(found, plan);
    if (written.still_there < reached && reached == written.length && !longer && !written.over) {
        // Another writer's bytes where these began, and the file still ends
        // where they ended: one that cut the file and wrote it anew at its own
        // offset wrote over the first of them, and may have left the last.
        // Those are left, and said, wherever that writer's bytes ended: its
        // last section may have taken their lines.
        std::size_t last = last_bytes_in_common(found, plan);
        // A line feed where the sections have one, after a byte where they
        // have another, ends that writer's last line: the bytes left start
        // after it.
        if (last > 0 && last < reached && found[reached - last] == '\n' &&
            found[reached - last - 1] != '\n') {
            --last;
        }
        if (last > 0) {
            return {TakenBack::not_all, {end - last, last, last, true}};
        }
    }
    if (written.over) {
        // Its last bytes, said as they were found; never cut.
        written.still_there = last_bytes_in_common(found, plan) == reached ? reached : 0;
        return {written.still_there == 0 ? TakenBack::cut_away : TakenBack::not_all, written};
    }
    if (written.still_there < reached) {
        // The first bytes in common are another writer's by chance.
        written.still_there = 0;
    }
    if (written.still_there == 0) {
        // What another writer wrote there since, if anything, is its own.
        written.length = 0;
        return {TakenBack::cut_away, written};
    }
    // All of them, or their first ones in a file cut into them: a cut may
    // take them where nothing of another writer's follows them.
    return {TakenBack::not_all, written, !longer};
}

}  // namespace papyrodesk
