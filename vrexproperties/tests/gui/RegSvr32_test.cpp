// kplat regsvr32 with the page's library and with a library that has no
// registration of its own.
#include <gtest/gtest.h>

#include "common/testsupport/ChildProcess.h"
#include "common/testsupport/StateRoot.h"
#include "platform/registry/Registry.h"

namespace {

using testsupport::ChildProcess;

constexpr const char* kKplat = KESTROVA_BUILD_DIR "/platform/tool/kplat";

struct Outcome {
    int status = -1;
    std::string output, errors;
};

Outcome RegSvr32(std::vector<std::string> args)
{
    args.insert(args.begin(), {kKplat, "regsvr32"});
    ChildProcess tool(kKplat, args, testsupport::EnvironmentWith({}));
    Outcome o;
    if (tool.Started()) o.status = tool.Wait();
    o.output = tool.Output();
    o.errors = tool.Errors();
    return o;
}

bool HandlerRegistered()
{
    plat::RegKey key;
    return key.Open(HKEY_LOCAL_MACHINE,
                    u"Software\\Microsoft\\Windows\\CurrentVersion\\Controls Folder\\Power\\shellex\\"
                    u"PropertySheetHandlers\\KestrovaQX",
                    KEY_READ) == ERROR_SUCCESS;
}

TEST(RegSvr32Test, RegistersAndUnregistersAndTellsWhatFailed)
{
    testsupport::ScopedStateRoot root;
    Outcome o = RegSvr32({VREXPROPERTIES_LIBRARY});
    EXPECT_EQ(o.status, 0) << o.errors;
    EXPECT_EQ(o.output, std::string("DllRegisterServer in ") + VREXPROPERTIES_LIBRARY + " returned 0x00000000\n");
    EXPECT_TRUE(HandlerRegistered());
    o = RegSvr32({"/u", VREXPROPERTIES_LIBRARY});
    EXPECT_EQ(o.status, 0) << o.errors;
    EXPECT_FALSE(HandlerRegistered());

    o = RegSvr32({KPOWERCPL_TESTHANDLER});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("has no entry point DllRegisterServer"), std::string::npos) << o.errors;
    o = RegSvr32({root.Join("none.so")});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.errors.find("could not be loaded"), std::string::npos) << o.errors;
    EXPECT_EQ(RegSvr32({}).status, 2);
    EXPECT_EQ(RegSvr32({"/x", VREXPROPERTIES_LIBRARY}).status, 2);
}

} // namespace
