#pragma once
// Helpers shared by the store's tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <typeinfo>

#include "common/QuorlanException.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/Store/CommitPoint.h"

namespace storetest {

// Runs the call, which must raise a sanity failure, and returns the failure's
// text as the log shows it; a marker text when it raised nothing or something else.
template <class F>
std::string SanityText(F&& call)
{
    testsupport::ScopedLogCapture capture("KestrovaGlobal");
    try {
        call();
    } catch (const CQuorlanException& e) {
        if (typeid(e) != typeid(CQuorlanException)) return std::string("<raised ") + typeid(e).name() + ">";
        const std::string head = "Failed sanity test \"";
        const auto messages = capture->Messages();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (it->rfind(head, 0) != 0) continue;
            const auto end = it->rfind("\"; tested at ");
            return it->substr(head.size(), end - head.size());
        }
        return "<no sanity line logged>";
    }
    return "<nothing raised>";
}

// A commit point with its id, highest sequence number and end time (whole seconds).
inline CCommitPoint Point(std::int32_t id, std::int64_t sequence, std::int64_t seconds)
{
    CCommitPoint point;
    point.SetHighSequenceNumber(sequence);
    point.SetEndTime(CTimeStamp(seconds, 0));
    point.SetId(id);
    return point;
}

} // namespace storetest
