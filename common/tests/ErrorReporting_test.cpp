#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "common/ErrorReporting.h"
#include "common/QXLog.h"
#include "common/testsupport/CaptureAppender.h"
#include "platform/base/WinError.h"

using testsupport::ScopedLogCapture;

namespace {
const CSourceLocation kWhere{"/src/common/Thing.cpp", "void CThing::DoIt(int)", 42};
const char kWhereText[] = "CThing::DoIt; line 42; Thing.cpp";
} // namespace

TEST(SourceLocation, TextFormTrimsSignatureAndFolder)
{
    EXPECT_EQ(kWhere.ToStringA(), kWhereText);
    EXPECT_EQ((CSourceLocation{"a.cpp", "CX::Y", 1}).ToStringA(), "CX::Y; line 1; a.cpp");
    EXPECT_EQ((CSourceLocation{"a.cpp", "static std::vector<int> ns::C<T>::Get() const", 7}).ToStringA(),
              "ns::C<T>::Get; line 7; a.cpp");
    EXPECT_EQ(QX_HERE.ToStringA().rfind("SourceLocation_TextFormTrimsSignatureAndFolder_Test::TestBody; line ", 0), 0u);
}

TEST(Exceptions, WhatCodesAndCopies)
{
    EXPECT_STREQ(CQuorlanException().what(), "CQuorlanException");
    COSException os(5);
    COSException osCopy = os;
    EXPECT_STREQ(osCopy.what(), "COSException");
    EXPECT_EQ(osCopy.GetCode(), 5);
    EXPECT_EQ(osCopy.GetErrorText(), u"Access is denied.");
    CIntlHelperException intl(u"msg", 8);
    CIntlHelperException intlCopy = intl;
    EXPECT_STREQ(intlCopy.what(), "CIntlHelperException");
    EXPECT_EQ(intlCopy.GetMessage(), u"msg");
    EXPECT_EQ(intlCopy.GetCode(), 8);
    EXPECT_EQ(GetSystemErrorText(0x7FFF1234u), u"No Error Text Available");
}

// Each raising helper logs its line on the global logger before it throws.
TEST(ErrorReporting, RaisingHelpersLogThenThrow)
{
    ScopedLogCapture capture("KestrovaGlobal");

    EXPECT_THROW(ThrowSanityFailure(kWhere, u"bad {0:%d}", 3), CQuorlanException);
    EXPECT_EQ(capture->Messages().back(), std::string("Failed sanity test \"bad 3\"; tested at ") + kWhereText);

    try {
        ThrowOSError(kWhere, ERROR_FILE_NOT_FOUND, u"Opening {0:%s}", u"x.xml");
        FAIL();
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), 2);
    }
    EXPECT_EQ(capture->Messages().back(),
              std::string("Opening x.xml. \"The system cannot find the file specified.\" (2); Called from ") + kWhereText);

    try {
        ThrowHResult(kWhere, E_FAIL, u"CoCreate");
        FAIL();
    } catch (const COSException& e) {
        EXPECT_EQ(e.GetCode(), E_FAIL);
    }
    EXPECT_EQ(capture->Messages().back(), std::string("Failure HRESULT=0x80004005; \"CoCreate\"; at ") + kWhereText);

    EXPECT_THROW(ThrowCRTError(kWhere, "fopen", ENOENT), COSException);
    EXPECT_EQ(capture->Messages().back(),
              std::string("Call to fopen failed with \"No such file or directory\" (2); Called from ") + kWhereText);

    // Narrow texts are formats too.
    EXPECT_THROW(ThrowSanityFailureA(kWhere, "a\\{0:%d} {0:%s}"), CQuorlanException);
    EXPECT_EQ(capture->Messages().back(),
              std::string("Failed sanity test \"a\\{0:%d} {0:%s}***formatting error***\"; tested at ") + kWhereText);
    EXPECT_THROW(ThrowOSErrorA(kWhere, ERROR_ACCESS_DENIED, "RegOpenKeyEx"), COSException);
    EXPECT_EQ(capture->Messages().back(),
              std::string("RegOpenKeyEx. \"Access is denied.\" (5); Called from ") + kWhereText);
}

TEST(ErrorReporting, CodeZeroAndLogOnlyHelpers)
{
    ScopedLogCapture capture("KestrovaGlobal");
    EXPECT_NO_THROW(ThrowOSError(kWhere, 0, u"nothing"));
    EXPECT_NO_THROW(ThrowOSErrorA(kWhere, 0, "nothing"));
    LogOSErrorA(kWhere, 0, "nothing");
    LogHResultA(kWhere, 0, "nothing");
    EXPECT_TRUE(capture->Messages().empty());

    LogOSError(kWhere, 0, u"Zero");
    EXPECT_EQ(capture->Messages().back(),
              std::string("Zero. \"The operation completed successfully.\" (0); Called from ") + kWhereText);
    LogOSErrorA(kWhere, 0xFFFFFFFFu, "ReadFile");
    EXPECT_EQ(capture->Messages().back(),
              std::string("Call to ReadFile failed with \"No Error Text Available\" (-1); Called from ") + kWhereText);
    LogOSError(kWhere, 0xFFFFFFFFu, u"Big");
    EXPECT_EQ(capture->Messages().back(),
              std::string("Big. \"No Error Text Available\" (4294967295); Called from ") + kWhereText);
    LogHResult(kWhere, E_POINTER, u"ptr {0:%s}", u"p");
    EXPECT_EQ(capture->Messages().back(), std::string("Failure HRESULT=0x80004003; \"ptr p\"; at ") + kWhereText);
}

TEST(ErrorReporting, CaughtExceptionLines)
{
    ScopedLogCapture capture("KestrovaGlobal");
    std::runtime_error standard("disk on fire");
    LogCaughtException(kWhere, &standard, u"While saving {0:%d}", 7);
    auto lines = capture->Messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "While saving 7");
    EXPECT_EQ(lines[1], std::string("Caught an exception of type disk on fire; caught at ") + kWhereText);

    capture->Clear();
    LogCaughtExceptionA(kWhere, nullptr);
    EXPECT_EQ(capture->Messages().back(), std::string("Caught an exception of type UNKNWON; caught at ") + kWhereText);
    COSException os(3);
    LogCaughtExceptionA(kWhere, &os, "narrow {0:%d} kept as it stands");
    lines = capture->Messages();
    EXPECT_EQ(lines[lines.size() - 2], "narrow {0:%d} kept as it stands");
    EXPECT_EQ(lines.back(), std::string("Caught an exception of type COSException; caught at ") + kWhereText);
}

// Before logging is set up, a raise still reaches the event logger (the system log).
TEST(ErrorReporting, RaiseBeforeLoggingIsSetUpGoesToEventLog)
{
    auto appender = std::make_shared<testsupport::CaptureAppender>();
    qxlog::SetLoggingInitialized(false);
    qxlog::SetEventLogAppender(appender);
    EXPECT_THROW(ThrowSanityFailure(kWhere, u"early"), CQuorlanException);
    qxlog::SetEventLogAppender(nullptr);
    ASSERT_EQ(appender->Lines().size(), 1u);
    EXPECT_EQ(appender->Lines()[0].logger, "LogHelp.EventLogger");
    EXPECT_EQ(appender->Lines()[0].level, "ERROR");
}
