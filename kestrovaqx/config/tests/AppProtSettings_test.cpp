#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/QuorlanException.h"
#include "common/StringHelpers.h"
#include "common/testsupport/CaptureAppender.h"
#include "kestrovaqx/config/AppProtSettings.h"
#include "kestrovaqx/config/ProcessInfo.h"
#include "kestrovaqx/config/WindowInfo.h"

using testsupport::ScopedLogCapture;
using App = CProtectedAppSettings;

TEST(MatchWildcard, Table)
{
    struct Case {
        const char16_t* pattern;
        std::u16string text;
        bool match;
    };
    const Case cases[] = {
        {u"*", u"", true},
        {u"*", u"ANY TEXT", true},
        {u"", u"", true},
        {u"", u"X", false},
        {u"A*", u"ABC", true},
        {u"A*B", u"AXXB", true},
        {u"A*B", u"AB", true},
        {u"A*B", u"AXXBC", false},
        {u"*.EXE", u"A.EXE", true},
        {u"*.EXE", u"A.EXE.EXE", true}, // the last occurrence is the one that ends the text
        {u"*WORD*", u"XWORDY", true},
        {u"*B*D", u"XBYD", true},
        {u"**", u"", true},
        {u"ABC", u"ABCD", false},
        {u"ABCD", u"ABC", false},
        {u"a*", u"ABC", false}, // case-sensitive
        {u"*- NOTEPAD", u"X - NOTEPAD - NOTEPAD", true},
        {u"*AAB", u"AAAAB", true},
        {u"A*B*C", u"AXBXBXC", true},
        {u"A*B*C", u"AXBXBX", false},
        {u"?", u"X", false}, // only '*' is special
        {u"*\U0001F600*", u"X\U0001F600Y", true},
        {u"*", std::u16string(5000, u'Q'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MatchWildcard(c.pattern, c.text), c.match) << ToUtf8(c.pattern) << " / " << ToUtf8(c.text).substr(0, 40);
    }

    // A literal run after '*' has no length limit.
    const std::u16string run(3000, u'R');
    EXPECT_TRUE(MatchWildcard(u"*" + run, u"XY" + run));
    EXPECT_FALSE(MatchWildcard(u"*" + run + u"Z", u"XY" + run));
}

TEST(ProtectedAppSettings, NotepadMatrix)
{
    App app;
    // A new application protects against nothing and so never matches.
    app.AddExecutableImage(u"notepad.exe");
    EXPECT_EQ(*app.GetExecutableImages().begin(), u"NOTEPAD.EXE");
    EXPECT_FALSE(app.IsMatchingProcess(CProcessInfo(false, u"NOTEPAD.EXE", 1), 7, 0, false));

    app.SetNetworkOrLocal(u"Local");
    app.SetProtectionAction(u"StopTransition");
    app.SetProtectedTransitions(App::Shutdown);

    const CProcessInfo local(false, u"notepad.exe", 10);
    const CProcessInfo fromNetwork(true, u"NOTEPAD.EXE", 11);
    const CProcessInfo other(false, u"NOTEPAD2.EXE", 12);
    struct Case {
        const CProcessInfo* process;
        std::int32_t transitions, action;
        bool reportOnly, reportEvents, match;
        const char* what;
    };
    const Case cases[] = {
        {&local, 1, 0, false, false, true, "any action"},
        {&local, 1, 1, false, false, true, "its action"},
        {&local, 7, 0, false, false, true, "transitions sharing the bit"},
        {&local, 1, 2, false, false, false, "another action"},
        {&local, 2, 0, false, false, false, "sleep only"},
        {&fromNetwork, 1, 0, false, false, false, "run from the network"},
        {&other, 1, 0, false, false, false, "another image"},
        {&local, 1, 0, true, false, false, "report only, events not reported"},
        {&local, 1, 0, true, true, true, "report only, events reported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        App a = app;
        a.SetReportProtectionEvents(c.reportEvents ? u"True" : u"False");
        EXPECT_EQ(a.IsMatchingProcess(*c.process, c.transitions, c.action, c.reportOnly), c.match);
    }

    App network = app;
    network.SetNetworkOrLocal(u"Network");
    EXPECT_TRUE(network.IsMatchingProcess(fromNetwork, 1, 0, false));
    EXPECT_FALSE(network.IsMatchingProcess(local, 1, 0, false));
    network.SetNetworkOrLocal(u"NetworkAndLocal");
    EXPECT_TRUE(network.IsMatchingProcess(fromNetwork, 1, 0, false));
    EXPECT_TRUE(network.IsMatchingProcess(local, 1, 0, false));
}

TEST(ProtectedAppSettings, WindowsMatchByClassThenTitle)
{
    App app;
    app.SetProtectionAction(u"RunScript");
    app.SetProtectedTransitions(App::Sleep | App::Hibernate);
    app.AddWindowClass(u"Notepad");
    app.AddWindowTitle(u"*- notepad");

    const CWindowInfo byClass(1, u"untitled", u"notepad", 5, false);
    const CWindowInfo byTitle(2, u"x - Notepad - Notepad", u"Edit", 5, false);
    const CWindowInfo neither(3, u"Calculator", u"CalcFrame", 5, false);
    EXPECT_TRUE(app.IsMatchingWindow(byClass, App::Sleep, App::RunScript, false));
    EXPECT_TRUE(app.IsMatchingWindow(byTitle, App::Hibernate, 0, false));
    EXPECT_FALSE(app.IsMatchingWindow(neither, App::Sleep, 0, false));
    EXPECT_FALSE(app.IsMatchingWindow(byClass, App::Shutdown, 0, false));

    // The record keeps title and class upper-cased and at most 511 units long.
    const CWindowInfo longTitle(4, std::u16string(600, u'a'), u"\u00e9dit", 6, true);
    EXPECT_EQ(longTitle.GetWindowTitle(), std::u16string(511, u'A'));
    EXPECT_EQ(longTitle.GetWindowClass(), u"\u00c9DIT");
    EXPECT_EQ(longTitle.GetProcessId(), 6u);
    EXPECT_TRUE(longTitle.IsRunFromNetwork());
}

TEST(ProtectedAppSettings, ProtectedTransitions)
{
    ScopedLogCapture capture;
    App app;
    app.SetProtectedTransitions(6);
    EXPECT_EQ(app.GetProtectedTransitions(), 6);
    EXPECT_EQ(app.GetTransitionNames(), (std::set<std::u16string>{u"Hibernate", u"Sleep"}));
    EXPECT_EQ(*app.GetTransitionNames().begin(), u"Hibernate");

    EXPECT_THROW(app.SetProtectedTransitions(8), CQuorlanException);
    EXPECT_NE(capture->Messages().back().find("Failed sanity test \"Unrecongnized transitions specified 8.\""),
              std::string::npos);
    EXPECT_THROW(app.SetProtectedTransitions(-1), CQuorlanException);
    EXPECT_EQ(app.GetProtectedTransitions(), 6);
    EXPECT_EQ(app.GetTransitionNames().size(), 2u);

    App added;
    added.AddProtectedTransition(u"Sleep");
    added.AddProtectedTransition(u"Sleep");
    added.AddProtectedTransition(u"None");
    EXPECT_EQ(added.GetProtectedTransitions(), 2);
    EXPECT_EQ(added.GetTransitionNames(), (std::set<std::u16string>{u"Sleep"}));
    capture->Clear();
    added.AddProtectedTransition(u"sleep");
    EXPECT_EQ(added.GetProtectedTransitions(), 2);
    ASSERT_EQ(capture->Lines().size(), 1u);
    EXPECT_EQ(capture->Lines()[0].level, "WARN");
    EXPECT_EQ(capture->Messages()[0], "Unrecongnized transition string of sleep.");
    added.SetProtectedTransitions(0);
    EXPECT_TRUE(added.GetTransitionNames().empty());
}

TEST(ProtectedAppSettings, TextForms)
{
    ScopedLogCapture capture;
    App app;
    EXPECT_EQ(app.GetProtectionActionStr(), u"NoAction");
    EXPECT_EQ(app.GetNetworkOrLocalAsString(), u"NetworkAndLocal");
    EXPECT_EQ(app.GetReportProtectionEventsStr(), u"False");
    for (const char16_t* action : {u"NoAction", u"StopTransition", u"RunScript", u"TerminateApplication"}) {
        app.SetProtectionAction(action);
        EXPECT_EQ(app.GetProtectionActionStr(), action);
    }
    EXPECT_THROW(app.SetProtectionAction(u"runscript"), CQuorlanException);
    EXPECT_NE(capture->Messages().back().find("Unrecongnized protection action of runscript."), std::string::npos);
    EXPECT_EQ(app.GetProtectionAction(), App::TerminateApplication);
    for (const char16_t* where : {u"Network", u"Local", u"NetworkAndLocal"}) {
        app.SetNetworkOrLocal(where);
        EXPECT_EQ(app.GetNetworkOrLocalAsString(), where);
    }
    EXPECT_THROW(app.SetNetworkOrLocal(u"Remote"), CQuorlanException);
    EXPECT_NE(capture->Messages().back().find("Unrecongnized network or local value of Remote."), std::string::npos);
    EXPECT_EQ(app.GetNetworkOrLocal(), App::NetworkAndLocal);

    app.SetReportProtectionEvents(u"True");
    EXPECT_TRUE(app.GetReportProtectionEvents());
    EXPECT_EQ(app.GetReportProtectionEventsStr(), u"True");
    app.SetReportProtectionEvents(u"true");
    EXPECT_FALSE(app.GetReportProtectionEvents());

    capture->Clear();
    app.SetSaveScriptLanguage(u"VisualBasic");
    app.SetRestoreScriptLanguage(u"JavaScript");
    EXPECT_EQ(app.GetSaveScriptLanguage(), App::VisualBasic);
    EXPECT_EQ(app.GetRestoreScriptLanguage(), App::JavaScript);
    EXPECT_TRUE(capture->Messages().empty());
    app.SetSaveScriptLanguage(u"Perl");
    EXPECT_EQ(app.GetSaveScriptLanguage(), App::Unknown);
    EXPECT_EQ(capture->Messages().back(), "Unrecongnized script language of Perl.");
    EXPECT_EQ(GetScriptLanguageAsString(App::JavaScript), u"JavaScript");
    EXPECT_EQ(GetScriptLanguageAsString(3), u"ERROR");
    EXPECT_EQ(capture->Messages().back(), "Unrecongnized script language enumeration of 3.");
    EXPECT_EQ(GetTransitionAsString(App::Hibernate), u"Hibernate");
    EXPECT_EQ(GetTransitionAsString(3), u"ERROR");
    EXPECT_EQ(capture->Messages().back(), "Unrecongnized transition enumeration of 3.");
    EXPECT_EQ(GetTransitionFromString(u"Shutdown"), 1);
    EXPECT_EQ(capture->Lines().back().level, "WARN");
}

TEST(AppProtSettings, SectionBehaviour)
{
    CAppProtSettings settings;
    EXPECT_FALSE(settings.IsEnabled());
    EXPECT_EQ(settings.GetId(), -1);
    EXPECT_EQ(settings.GetPollInterval(), 60);

    App terminator;
    terminator.SetProtectionAction(u"TerminateApplication");
    terminator.SetProtectedTransitions(App::Sleep);
    terminator.AddExecutableImage(u"GAME*.EXE");
    settings.AddApplication(terminator);
    settings.AddAppByName(u"winword.exe", &App::AddExecutableImage);
    settings.AddAppByName(u"Excel*", &App::AddWindowTitle);

    const auto& apps = settings.GetApplications();
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[1].GetProtectionAction(), App::StopTransition);
    EXPECT_EQ(apps[1].GetProtectedTransitions(), App::Shutdown);
    EXPECT_EQ(apps[1].GetTransitionNames(), (std::set<std::u16string>{u"Shutdown"}));
    EXPECT_EQ(apps[1].GetExecutableImages(), (App::PatternSet{u"WINWORD.EXE"}));
    EXPECT_EQ(apps[2].GetWindowTitles(), (App::PatternSet{u"EXCEL*"}));

    // Matching ignores Enforce.
    EXPECT_TRUE(settings.IsMatchingProcess(CProcessInfo(false, u"WinWord.exe", 1), App::Shutdown, 0, false));
    EXPECT_TRUE(settings.IsMatchingProcess(CProcessInfo(true, u"game1.exe", 2), App::Sleep, App::TerminateApplication, false));
    EXPECT_FALSE(settings.IsMatchingProcess(CProcessInfo(false, u"game1.exe", 2), App::Shutdown, 0, false));
    EXPECT_TRUE(settings.IsMatchingWindow(CWindowInfo(9, u"Excel - Book1", u"XLMAIN", 3, false), App::Shutdown, 0, false));

    // Sleep protection needs Enforce and a stopping or scripting application.
    EXPECT_FALSE(settings.IsSleepProtectionConfigured());
    settings.SetEnabled(true);
    EXPECT_FALSE(settings.IsSleepProtectionConfigured()); // the sleeper only terminates
    App sleeper;
    sleeper.SetProtectionAction(u"RunScript");
    sleeper.SetProtectedTransitions(App::Sleep | App::Shutdown);
    CAppProtSettings copy = settings;
    copy.AddApplication(sleeper);
    EXPECT_TRUE(copy.IsSleepProtectionConfigured());
    EXPECT_EQ(settings.GetApplications().size(), 3u); // a deep copy
    copy.SetEnabled(false);
    EXPECT_FALSE(copy.IsSleepProtectionConfigured());

    settings.SetId(8);
    settings.Reset();
    EXPECT_FALSE(settings.IsEnabled());
    EXPECT_EQ(settings.GetId(), -1);
    EXPECT_EQ(settings.GetApplications().size(), 3u);
}
