#pragma once
// A recording script site, a fake host object shaped like the document store, and a
// helper that runs one block of JScript through the class table, for the tests.
#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/AwaitableCounter.h"
#include "platform/base/Cancel.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClassTable.h"
#include "platform/com/DispatchImpl.h"
#include "platform/com/ErrorInfo.h"
#include "platform/scripting/ActiveScript.h"
#include "platform/scripting/ScriptEngines.h"

namespace scripttest {

struct RecordedError {
    HRESULT scode = S_OK;
    std::u16string source;
    std::u16string description;
    ULONG line = 0;
    LONG character = -1;
};

class CRecordingSite final : public CUnknownImpl<IActiveScriptSite> {
public:
    void Add(const std::u16string& name, IUnknown* object) { m_items[name] = object; }
    int LookUps(const std::u16string& name) const
    {
        auto found = m_lookUps.find(name);
        return found == m_lookUps.end() ? 0 : found->second;
    }
    const std::vector<RecordedError>& Errors() const { return m_errors; }

    HRESULT GetLCID(LCID*) override { return E_NOTIMPL; }
    HRESULT GetItemInfo(const char16_t* name, DWORD mask, IUnknown** item, ITypeInfo** typeInfo) override
    {
        ++m_lookUps[name];
        auto found = m_items.find(name);
        if (found == m_items.end()) return TYPE_E_ELEMENTNOTFOUND;
        if ((mask & SCRIPTINFO_IUNKNOWN) != 0) found->second.CopyTo(item);
        if ((mask & SCRIPTINFO_ITYPEINFO) != 0 && typeInfo != nullptr) *typeInfo = nullptr;
        return S_OK;
    }
    HRESULT GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
    HRESULT OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return E_NOTIMPL; }
    HRESULT OnStateChange(SCRIPTSTATE) override { return E_NOTIMPL; }
    HRESULT OnScriptError(IActiveScriptError* error) override
    {
        RecordedError recorded;
        EXCEPINFO info;
        EXPECT_EQ(error->GetExceptionInfo(&info), S_OK);
        recorded.scode = info.scode;
        recorded.source = info.bstrSource.Str();
        recorded.description = info.bstrDescription.Str();
        DWORD context = 0;
        EXPECT_EQ(error->GetSourcePosition(&context, &recorded.line, &recorded.character), S_OK);
        m_errors.push_back(recorded);
        return S_OK;
    }
    HRESULT OnEnterScript() override { return E_NOTIMPL; }
    HRESULT OnLeaveScript() override { return E_NOTIMPL; }

private:
    std::map<std::u16string, CComPtr<IUnknown>> m_items;
    std::map<std::u16string, int> m_lookUps;
    std::vector<RecordedError> m_errors;
};

struct IFakeStore : IDispatch {
    static constexpr IID kIID = MakeGuid("5C0A1E00-0000-4000-8000-000000000001");
    using Base = IDispatch;
};

inline void SetThreadErrorInfo(const char16_t* source, const char16_t* description)
{
    ASSERT_EQ(plat::SetThreadErrorInfo(GUID{}, source, description), S_OK);
}

// Shaped like the document store a save script gets: GetNew with an optional
// extension, LogMessage with a BSTR* message, a failing member with and without error
// information, a count, items (a get with an argument; index 0 has no object), a
// read-write Name, Echo (gives back its argument and records its VARTYPE) and Tick,
// which a test waits on to know the script is running.
class CFakeStore final : public plat::CDispatchImpl<IFakeStore> {
public:
    CFakeStore()
        : CDispatchImpl({
              {u"GetNew", 1, DISPATCH_METHOD, 2, 1,
               [](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT name, path;
                   if (HRESULT hr = args.Get(0, VT_BSTR, name); FAILED(hr)) return hr;
                   if (HRESULT hr = args.Get(1, VT_BSTR, path); FAILED(hr)) return hr;
                   std::u16string extension = u"<missing>";
                   if (!args.IsMissing(2)) {
                       VARIANT ext;
                       if (HRESULT hr = args.Get(2, VT_BSTR, ext); FAILED(hr)) return hr;
                       extension = ext.BstrVal().Str();
                   }
                   return VARIANT::FromBstr(path.BstrVal().Str() + u"/" + name.BstrVal().Str() + extension);
               }},
              {u"LogMessage", 2, DISPATCH_METHOD, 2, 0,
               [this](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT level, message;
                   if (HRESULT hr = args.Get(0, VT_UI2, level); FAILED(hr)) return hr;
                   if (HRESULT hr = args.Get(1, VT_BSTR, message); FAILED(hr)) return hr;
                   Record(std::to_string(level.UIntVal()), message.BstrVal().Str());
                   return S_OK;
               }},
              // Fail(explain): E_ACCESSDENIED, with error information when explain is given.
              {u"Fail", 3, DISPATCH_METHOD, 0, 1,
               [](plat::CDispArgs& args) -> plat::DispResult {
                   if (!args.IsMissing(0)) SetThreadErrorInfo(u"Zantorix.DocumentStore", u"The store is closed");
                   return E_ACCESSDENIED;
               }},
              {u"Count", 4, DISPATCH_PROPERTYGET, 0, 0,
               [](plat::CDispArgs&) -> plat::DispResult { return VARIANT::FromUI4(2); }},
              {u"Item", 5, DISPATCH_PROPERTYGET, 1, 0,
               [this](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT index;
                   if (HRESULT hr = args.Get(0, VT_I4, index); FAILED(hr)) return hr;
                   if (index.IntVal() == 0) return VARIANT::FromDispatch(nullptr);
                   if (index.IntVal() != 1) return E_INVALIDARG;
                   if (!m_child) m_child = MakeComObject<CFakeStore>();
                   return VARIANT::FromDispatch(CComPtr<IUnknown>(m_child));
               }},
              {u"Name", 6, DISPATCH_PROPERTYGET, 0, 0,
               [this](plat::CDispArgs&) -> plat::DispResult { return VARIANT::FromBstr(m_name); }},
              {u"Name", 6, DISPATCH_PROPERTYPUT, 0, 0,
               [this](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT name;
                   if (HRESULT hr = args.Get(0, VT_BSTR, name); FAILED(hr)) return hr;
                   m_name = name.BstrVal().Str();
                   return S_OK;
               }},
              {u"Echo", 7, DISPATCH_METHOD, 1, 0,
               [this](plat::CDispArgs& args) -> plat::DispResult {
                   {
                       std::lock_guard lock(m_mutex);
                       m_echoed.push_back(args[0].Type());
                   }
                   return args[0];
               }},
              // Stamp(text): writes "stamped " + text back through the reference.
              {u"Stamp", 9, DISPATCH_METHOD, 1, 0,
               [](plat::CDispArgs& args) -> plat::DispResult {
                   VARIANT text;
                   if (HRESULT hr = args.Get(0, VT_BSTR, text); FAILED(hr)) return hr;
                   return args.Put(0, VARIANT::FromBstr(u"stamped " + text.BstrVal().Str()));
               }},
              {u"Tick", 8, DISPATCH_METHOD, 0, 0,
               [this](plat::CDispArgs&) -> plat::DispResult {
                   m_ticks.Increment();
                   return S_OK;
               }},
              // Block(): ticks, then waits for the calling thread's cancel, as a
              // host call that blocks (E_FAIL at once when nothing can cancel it).
              {u"Block", 10, DISPATCH_METHOD, 0, 0,
               [this](plat::CDispArgs&) -> plat::DispResult {
                   m_ticks.Increment();
                   pollfd p{plat::CurrentCancelDescriptor(), POLLIN, 0};
                   if (p.fd < 0) return E_FAIL;
                   while (::poll(&p, 1, -1) != 1) {
                   }
                   return static_cast<HRESULT>(0x800704C7); // ERROR_CANCELLED
               }},
          })
    {
    }

    std::vector<std::pair<std::string, std::u16string>> Calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<VARTYPE> EchoedTypes() const
    {
        std::lock_guard lock(m_mutex);
        return m_echoed;
    }
    plat::AwaitableCounter& Ticks() { return m_ticks; }

private:
    void Record(std::string what, std::u16string text)
    {
        std::lock_guard lock(m_mutex);
        m_calls.emplace_back(std::move(what), std::move(text));
    }

    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::u16string>> m_calls;
    std::vector<VARTYPE> m_echoed;
    plat::AwaitableCounter m_ticks;
    std::u16string m_name = u"first";
    CComPtr<IFakeStore> m_child;
};

// A script engine (JScript unless a test says otherwise) from the class table, with a recording site, ready to parse.
class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(plat::RegisterScriptEngines(), S_OK);
        m_site = MakeComObject<CRecordingSite>();
        m_store = MakeComObject<CFakeStore>();
        m_site->Add(u"Store", m_store.Get());
        StartEngine();
    }
    void TearDown() override
    {
        CloseEngine();
        plat::CoUninitialize();
    }

    // A fresh engine in place of the one there is, with the same site and items.
    void StartEngine()
    {
        CloseEngine();
        ASSERT_EQ(plat::CoCreateInstance(m_clsid, CLSCTX_ALL, m_engine), S_OK);
        ASSERT_EQ(m_engine.QueryInterface(m_parse), S_OK);
        ASSERT_EQ(m_engine->SetScriptSite(m_site.Get()), S_OK);
        ASSERT_EQ(m_parse->InitNew(), S_OK);
        ASSERT_EQ(m_engine->AddNamedItem(u"Store", SCRIPTITEM_ISVISIBLE | SCRIPTITEM_ISPERSISTENT), S_OK);
    }
    void CloseEngine()
    {
        m_parse = nullptr;
        if (m_engine) m_engine->Close();
        m_engine = nullptr;
    }

    HRESULT Parse(const std::u16string& text, ULONG startLine = 1)
    {
        return m_parse->ParseScriptText(text.c_str(), nullptr, nullptr, nullptr, 0, startLine,
                                        SCRIPTTEXT_ISVISIBLE | SCRIPTTEXT_ISPERSISTENT, nullptr, nullptr);
    }
    // Parses and runs one block: the first failure, or S_OK.
    HRESULT Run(const std::u16string& text)
    {
        HRESULT hr = Parse(text);
        return FAILED(hr) ? hr : m_engine->SetScriptState(SCRIPTSTATE_CONNECTED);
    }
    const RecordedError& OnlyError()
    {
        static const RecordedError none;
        EXPECT_EQ(m_site->Errors().size(), 1u);
        return m_site->Errors().empty() ? none : m_site->Errors().back();
    }
    std::vector<std::pair<std::string, std::u16string>> StoreCalls() const { return m_store->Calls(); }

    CLSID m_clsid = CLSID_JScript;
    CComPtr<CRecordingSite> m_site;
    CComPtr<CFakeStore> m_store;
    CComPtr<IActiveScript> m_engine;
    CComPtr<IActiveScriptParse> m_parse;
};

} // namespace scripttest
