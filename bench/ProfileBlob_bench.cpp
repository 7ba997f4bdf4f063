// Writing and reading the profile blob that the power property page asks the
// service for, with 20 schemes and 0, 50 and 500 tasks (every task with a message
// of 200 characters). Writing fills the blob's object from the profile settings
// and serialises it, as the service does for each request; reading is what the
// page does with the answer.
//
// Counters: bytes_per_second (of blob), blob_bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrovaqx/config/ProfileSettings.h"
#include "kestrovaqx/config/SerializableProfile.h"

namespace {

constexpr int kSchemes = 20;

CProfileSettings MakeProfile(int taskCount)
{
    CProfileSettings profile(1);
    profile.SetDescription(u"Office hours with night-time shutdown and weekend hibernation");
    profile.SetShowTaskBarIcon(true);
    std::vector<CQuorlanPowerScheme> schemes;
    for (int i = 0; i < kSchemes; ++i) {
        CQuorlanPowerScheme s;
        s.Id = i;
        s.Name = u"Scheme number " + std::u16string(1, static_cast<char16_t>(u'A' + i)) + u" of the profile";
        s.Guid = CSchemeGuid::FromName(s.Name);
        s.PluggedIn.StandbyAfter = 1800 + i;
        s.Batteries.StandbyAfter = 300 + i;
        schemes.push_back(s);
    }
    profile.SetSchemes(std::move(schemes));
    std::vector<ProfileTaskSettings> tasks(static_cast<std::size_t>(taskCount));
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        tasks[i].Kind = ProfileTaskSettings::SetPowerState;
        tasks[i].DaysOfWeek = static_cast<std::uint8_t>(1u << (i % 7));
        tasks[i].TimeOfDay = static_cast<FILETIME>(i % 1440) * 600'000'000ull;
        tasks[i].PowerState = static_cast<std::int32_t>(i % 5);
        tasks[i].Message = std::u16string(200, static_cast<char16_t>(u'a' + i % 26));
    }
    profile.SetTasks(tasks);
    return profile;
}

void BM_WriteProfileBlob(benchmark::State& state)
{
    const CProfileSettings profile = MakeProfile(static_cast<int>(state.range(0)));
    std::size_t size = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> blob = CSerializableProfile(profile).Serialize();
        size = blob.size();
        benchmark::DoNotOptimize(blob.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["blob_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteProfileBlob)->Arg(0)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_ReadProfileBlob(benchmark::State& state)
{
    const std::vector<std::uint8_t> blob = CSerializableProfile(MakeProfile(static_cast<int>(state.range(0)))).Serialize();
    for (auto _ : state) {
        CSerializableProfile read;
        read.Deserialize(blob);
        benchmark::DoNotOptimize(read.Tasks.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
    state.counters["blob_bytes"] = static_cast<double>(blob.size());
}
BENCHMARK(BM_ReadProfileBlob)->Arg(0)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

} // namespace
