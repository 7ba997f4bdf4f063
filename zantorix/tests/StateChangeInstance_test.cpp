#include "zantorix/StateChangeInstance.h"

#include <gtest/gtest.h>

#include "kestrovaqx/power/testsupport/StateChangeFakes.h"
#include "common/QuorlanException.h"
#include "zantorix/StateChangeScript.h"

namespace {

constexpr FILETIME kThen = plat::FileTimeFromUnixSeconds(1700000000);

// The service's object over an instance, with reads that can be made to fail.
class FakeInstance final : public CFakeStateChangeInstanceBase {
public:
    HRESULT get_NewState(std::int32_t* state) override
    {
        if (FAILED(newStateResult)) return newStateResult;
        *state = newState;
        return S_OK;
    }
    HRESULT get_Timestamp(FILETIME* timestamp) override
    {
        if (FAILED(timestampResult)) return timestampResult;
        *timestamp = kThen;
        return S_OK;
    }
    HRESULT put_Vetoed(VARIANT_BOOL) override { return S_OK; }

    std::int32_t newState = STATE_CHANGE_HIBERNATE;
    HRESULT newStateResult = S_OK;
    HRESULT timestampResult = S_OK;
};

class FakeScript final : public CFakeStateChangeScriptBase {
public:
    HRESULT get_Text(BSTR* text) override
    {
        if (FAILED(result)) return result;
        *text = BSTR(u"WScript.Echo 1");
        return S_OK;
    }
    HRESULT result = S_OK;
};

TEST(StateChangeInstanceTest, NewInstanceHasAFreshIdTheClocksTimeAndDefinedFields)
{
    plat::ManualClock clock;
    const CStateChangeInstance a(&clock);
    const CStateChangeInstance b(&clock);
    EXPECT_NE(a.GetId(), b.GetId());
    EXPECT_NE(a.GetId(), GUID_NULL);
    EXPECT_EQ(a.GetUTCTimestamp(), clock.Now());
    EXPECT_EQ(a.GetStateChangeType(), STATE_CHANGE_NONE);
    EXPECT_EQ(a.GetInvoker(), 0);
    EXPECT_EQ(a.GetFlags(), 0);
    EXPECT_FALSE(a.GetVetoed());

    CStateChangeInstance c(&clock);
    const GUID first = c.GetId();
    clock.AdvanceSeconds(60);
    c.Init();
    EXPECT_NE(c.GetId(), first);
    EXPECT_EQ(c.GetUTCTimestamp(), a.GetUTCTimestamp());
    c.SetUTCTimestampToNow();
    EXPECT_EQ(c.GetUTCTimestamp(), clock.Now());
}

TEST(StateChangeInstanceTest, GuidGeneratorFailureRaises)
{
    plat::ComSetGuidRandomSource([](unsigned char*, int) { return 0; });
    EXPECT_THROW(CStateChangeInstance(), COSException);
    plat::ComSetGuidRandomSource(nullptr);
}

TEST(StateChangeInstanceTest, TargetPowerStateMapsToTheKindOfChange)
{
    const std::pair<_ECPU_STATE, std::int32_t> table[] = {
        {CPU_STATE_SUSPEND, STATE_CHANGE_STANDBY},   {CPU_STATE_HIBERNATE, STATE_CHANGE_HIBERNATE},
        {CPU_STATE_OFF, STATE_CHANGE_SHUTDOWN},      {CPU_STATE_ON, STATE_CHANGE_NONE},
        {CPU_STATE_STOP, STATE_CHANGE_NONE},         {CPU_STATE_NONE, STATE_CHANGE_NONE},
        {static_cast<_ECPU_STATE>(7), STATE_CHANGE_NONE},
    };
    for (const auto& [target, type] : table) {
        CStateChangeInstance instance;
        instance.SetStateChangeType(STATE_CHANGE_LOGON);
        instance.SetStateChangeType(target);
        EXPECT_EQ(instance.GetStateChangeType(), type) << target;
    }
}

TEST(StateChangeInstanceTest, CopiesKeepEveryFieldAndInitFromAnotherTakesOnlyItsIdentity)
{
    CStateChangeInstance source;
    source.SetStateChangeType(STATE_CHANGE_SHUTDOWN);
    source.SetInvoker(3);
    source.SetFlags(5);
    source.SetInvokingUser(u"alice");
    source.SetInvokingSoftwarePath(u"/usr/bin/x");
    source.SetUTCTimestamp(kThen);
    source.SetVetoed(true);

    const CStateChangeInstance copy = source;
    EXPECT_TRUE(copy.GetVetoed());
    EXPECT_EQ(copy.GetId(), source.GetId());
    EXPECT_EQ(copy.GetInvoker(), 3);
    EXPECT_EQ(copy.GetFlags(), 5);
    CStateChangeInstance assigned;
    assigned = source;
    EXPECT_TRUE(assigned.GetVetoed());

    CStateChangeInstance target;
    target.SetStateChangeType(STATE_CHANGE_STANDBY);
    target.Init(&source);
    EXPECT_EQ(target.GetId(), source.GetId());
    EXPECT_EQ(target.GetUTCTimestamp(), kThen);
    EXPECT_EQ(target.GetInvokingUser(), u"alice");
    EXPECT_EQ(target.GetInvokingSoftwarePath(), u"/usr/bin/x");
    EXPECT_EQ(target.GetStateChangeType(), STATE_CHANGE_STANDBY);
    EXPECT_EQ(target.GetInvoker(), 0);
    EXPECT_EQ(target.GetFlags(), 0);
    EXPECT_FALSE(target.GetVetoed());

    EXPECT_THROW(target.Init(static_cast<const CStateChangeInstance*>(nullptr)), CQuorlanException);
}

TEST(StateChangeInstanceTest, InitFromTheServiceObjectStoresBothReadsOrNeither)
{
    CStateChangeInstance instance;
    instance.SetStateChangeType(STATE_CHANGE_STANDBY);
    const FILETIME before = instance.GetUTCTimestamp();

    const CComPtr<FakeInstance> fake = MakeComObject<FakeInstance>();
    fake->timestampResult = E_FAIL;
    EXPECT_THROW(instance.Init(fake.Get()), CQuorlanException);
    EXPECT_EQ(instance.GetStateChangeType(), STATE_CHANGE_STANDBY);
    EXPECT_EQ(instance.GetUTCTimestamp(), before);

    fake->timestampResult = S_OK;
    fake->newStateResult = E_ACCESSDENIED;
    EXPECT_THROW(instance.Init(fake.Get()), CQuorlanException);
    EXPECT_EQ(instance.GetStateChangeType(), STATE_CHANGE_STANDBY);

    fake->newStateResult = S_OK;
    instance.Init(fake.Get());
    EXPECT_EQ(instance.GetStateChangeType(), STATE_CHANGE_HIBERNATE);
    EXPECT_EQ(instance.GetUTCTimestamp(), kThen);
    // The reference taken for the call is given back.
    EXPECT_EQ(fake->AddRef(), 2u);
    fake->Release();

    EXPECT_THROW(instance.Init(static_cast<IStateChangeInstance*>(nullptr)), CQuorlanException);
}

TEST(StateChangeScriptTest, InitTakesOnlyTheTextAndKeepsItWhenTheReadFails)
{
    CStateChangeScript script;
    EXPECT_EQ(script.GetStateChangeTypes(), 0);
    script.SetScriptName(u"save");
    script.SetScriptLang(CScript::JScript);
    script.SetStateChangeTypes(STATE_CHANGE_STANDBY | STATE_CHANGE_HIBERNATE);
    script.SetText(u"old");

    const CComPtr<FakeScript> fake = MakeComObject<FakeScript>();
    fake->result = E_OUTOFMEMORY;
    try {
        script.Init(fake.Get());
        ADD_FAILURE() << "no exception";
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), E_OUTOFMEMORY);
    }
    EXPECT_EQ(script.GetText(), u"old");

    fake->result = S_OK;
    script.Init(fake.Get());
    EXPECT_EQ(script.GetText(), u"WScript.Echo 1");
    EXPECT_EQ(script.GetScriptName(), u"save");
    EXPECT_EQ(script.GetScriptLang(), CScript::JScript);
    EXPECT_EQ(script.GetStateChangeTypes(), STATE_CHANGE_STANDBY | STATE_CHANGE_HIBERNATE);

    const CStateChangeScript copy = script;
    EXPECT_EQ(copy.GetStateChangeTypes(), script.GetStateChangeTypes());
    EXPECT_TRUE(copy == script);
    EXPECT_THROW(script.Init(nullptr), CQuorlanException);
}

} // namespace
