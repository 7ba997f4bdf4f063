#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/WMIConnection.h"
#include "common/testsupport/CaptureAppender.h"
#include "common/testsupport/StateRoot.h"
#include "platform/base/Text.h"
#include "platform/com/Apartment.h"
#include "platform/com/ClientSecurity.h"
#include "platform/wmi/CimRepository.h"

namespace {

std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

class WMIConnectionTest : public ::testing::Test {
protected:
    std::shared_ptr<plat::wmi::CimRepository> Repository()
    {
        std::shared_ptr<plat::wmi::CimRepository> r;
        EXPECT_EQ(plat::wmi::OpenRepository(&r), S_OK);
        return r;
    }

    testsupport::ScopedStateRoot root;
    testsupport::ScopedLogCapture capture;
};

template <class F>
HRESULT CodeOf(F&& f)
{
    try {
        f();
    } catch (const COSException& e) {
        return e.GetCode();
    }
    return S_OK;
}

TEST_F(WMIConnectionTest, ConnectingTwiceToOneNamespaceMakesOneConnection)
{
    CWMIConnection wmi;
    EXPECT_FALSE(wmi.IsConnected());
    wmi.Connect(u"root\\CIMV2");
    wmi.Connect(u"root\\CIMV2");
    EXPECT_EQ(Repository()->ConnectionCount(), 1);
    EXPECT_EQ(Repository()->LastImpersonationLevel(), RPC_C_IMP_LEVEL_IMPERSONATE);

    wmi.Connect(u"root\\WMI");
    EXPECT_EQ(Repository()->ConnectionCount(), 2);
    EXPECT_EQ(U8(wmi.GetNamespace()), "root\\WMI");
    auto rs = wmi.ExecuteQuery(u"SELECT * FROM MSPower_DeviceEnable");
    EXPECT_TRUE(rs.Next());

    // A failed connection leaves the object disconnected.
    EXPECT_EQ(CodeOf([&] { wmi.Connect(u"root\\Nothing"); }), WBEM_E_INVALID_NAMESPACE);
    EXPECT_FALSE(wmi.IsConnected());
    EXPECT_TRUE(wmi.GetNamespace().empty());
    EXPECT_TRUE(capture->Contains("WMI Locater failed to connect to the namespace"));

    Repository()->InjectFailure(plat::wmi::WmiCall::SetProxyBlanket, E_ACCESSDENIED);
    EXPECT_EQ(CodeOf([&] { wmi.Connect(u"root\\CIMV2"); }), E_ACCESSDENIED);
    EXPECT_FALSE(wmi.IsConnected());
    EXPECT_TRUE(capture->Contains("SetProxyBlanket failed on WMI Services interface"));
}

TEST_F(WMIConnectionTest, UnknownClassIsNotSupportedAtTheFirstNext)
{
    CWMIConnection wmi;
    wmi.Connect(u"root\\WMI");
    CWMIResultSet rs = wmi.ExecuteQuery(u"SELECT * FROM MSPower_NoSuchClass");
    capture->Clear();
    EXPECT_THROW(rs.Next(), CWMINotSupported);
    EXPECT_TRUE(capture->Lines().empty()); // nothing is logged for it

    Repository()->InjectFailure(plat::wmi::WmiCall::Next, WBEM_E_INVALID_OPERATION, u"MSPower_DeviceEnable");
    CWMIResultSet other = wmi.ExecuteQuery(u"SELECT * FROM MSPower_DeviceEnable");
    EXPECT_THROW(other.Next(), CWMINotSupported);

    Repository()->ClearFailures();
    Repository()->InjectFailure(plat::wmi::WmiCall::Next, WBEM_E_ACCESS_DENIED);
    CWMIResultSet denied = wmi.ExecuteQuery(u"SELECT * FROM MSPower_DeviceEnable");
    EXPECT_EQ(CodeOf([&] { denied.Next(); }), WBEM_E_ACCESS_DENIED);
    EXPECT_TRUE(capture->Contains("Failed to advance WMI class object enum"));
}

TEST_F(WMIConnectionTest, FieldTextsAndNullFields)
{
    CWMIConnection wmi;
    wmi.Connect(u"root\\CIMV2");
    CWMIResultSet rs = wmi.ExecuteQuery(std::u16string(u"SELECT * FROM Win32_NetworkAdapter"));
    ASSERT_TRUE(rs.Next());
    EXPECT_EQ(U8(rs.GetClassName()), "Win32_NetworkAdapter");
    EXPECT_EQ(U8(rs.GetField(u"Description")), "Intel(R) Ethernet Connection (2) I219-LM");
    EXPECT_EQ(U8(rs.GetField(u"Index")), "1");
    EXPECT_EQ(U8(rs.GetField(u"Speed")), "1000000000");
    EXPECT_EQ(U8(rs.GetField(u"NetEnabled")), "-1");
    EXPECT_FALSE(rs.IsFieldNull(u"PNPDeviceID"));

    ASSERT_TRUE(rs.Next());
    ASSERT_TRUE(rs.Next());
    EXPECT_EQ(U8(rs.GetField(u"Name")), "RAS Async Adapter");
    EXPECT_TRUE(rs.IsFieldNull(u"PNPDeviceID"));
    EXPECT_THROW(rs.GetField(u"PNPDeviceID"), CQuorlanException);
    EXPECT_TRUE(capture->Contains("The field is NULL"));

    EXPECT_EQ(CodeOf([&] { rs.GetField(u"NoSuchProperty"); }), WBEM_E_NOT_FOUND);
    EXPECT_TRUE(capture->Contains("Failed to retrieve field NoSuchProperty from object of class Win32_NetworkAdapter"));
    EXPECT_FALSE(rs.Next());
}

TEST_F(WMIConnectionTest, AnUnpositionedResultSetRefusesEveryAccess)
{
    CWMIConnection wmi;
    EXPECT_THROW(wmi.ExecuteQuery(u"SELECT * FROM Win32_Keyboard"), CQuorlanException);
    EXPECT_TRUE(capture->Contains("ExecuteQuery called when not connected to WMI"));
    wmi.Connect(u"root\\CIMV2");
    EXPECT_EQ(CodeOf([&] { wmi.ExecuteQuery(u"SELECT * FROM Win32_Keyboard WHERE Name = 'x'"); }),
              WBEM_E_INVALID_QUERY);
    EXPECT_TRUE(capture->Contains("Failed to execute WMI query \"SELECT * FROM Win32_Keyboard WHERE Name = 'x'\""));

    CWMIResultSet rs = wmi.ExecuteQuery(u"SELECT DeviceID, Description FROM Win32_Keyboard");
    capture->Clear();
    EXPECT_THROW(rs.GetField(u"DeviceID"), CQuorlanException); // before the first Next
    ASSERT_TRUE(rs.Next());
    EXPECT_EQ(U8(rs.GetField(u"DeviceID")), "ACPI\\PNP0303\\4&1D401FB5&0");
    EXPECT_FALSE(rs.Next());
    VARIANT value = VARIANT::FromBstr(u"x");
    EXPECT_THROW(rs.GetField(u"DeviceID"), CQuorlanException);
    EXPECT_THROW(rs.IsFieldNull(u"DeviceID"), CQuorlanException);
    EXPECT_THROW(rs.SetFieldImp(u"Description", value), CQuorlanException);
    EXPECT_EQ(value.Type(), VT_EMPTY); // cleared whatever happened
    EXPECT_THROW(rs.SaveCurrent(), CQuorlanException);
    int notPositioned = 0;
    for (const auto& m : capture->Messages()) notPositioned += m.find("The WMI result set is not positioned at an object.") != std::string::npos;
    EXPECT_EQ(notPositioned, 5);

    CWMIResultSet empty(nullptr, nullptr);
    EXPECT_THROW(empty.Next(), CQuorlanException);
    EXPECT_TRUE(capture->Contains("The WMI result set is not valid."));
}

TEST_F(WMIConnectionTest, ASavedChangeIsVisibleToANewQuery)
{
    CWMIConnection wmi;
    wmi.Connect(u"root\\WMI");
    {
        CWMIResultSet rs = wmi.ExecuteQuery(u"SELECT * FROM MSPower_DeviceWakeEnable");
        while (rs.Next()) {
            if (rs.GetField(u"InstanceName") != u"HID\\VID_046D&PID_C077\\7&2A1F5C3B&0&0000_0") continue;
            EXPECT_EQ(U8(rs.GetField(u"Enable")), "0");
            VARIANT on = VARIANT::FromBool(true);
            rs.SetFieldImp(u"Enable", on);
            EXPECT_EQ(rs.SaveCurrent(), S_OK);
            VARIANT wrongType = VARIANT::FromI4(1);
            EXPECT_EQ(CodeOf([&] { rs.SetFieldImp(u"Enable", wrongType); }), WBEM_E_TYPE_MISMATCH);
            EXPECT_TRUE(capture->Contains("Failed to set field Enable of object of class MSPower_DeviceWakeEnable"));
        }
    }
    CWMIResultSet again = wmi.ExecuteQuery(u"SELECT * FROM MSPower_DeviceWakeEnable");
    int enabled = 0;
    while (again.Next()) enabled += again.GetField(u"Enable") == u"-1";
    EXPECT_EQ(enabled, 3);
    EXPECT_TRUE(std::filesystem::exists(root.Join("WMI/Repository.cim")));

    // A store that fails raises and changes nothing.
    Repository()->InjectFailure(plat::wmi::WmiCall::PutInstance, WBEM_E_ACCESS_DENIED);
    CWMIResultSet rs = wmi.ExecuteQuery(u"SELECT * FROM MSPower_DeviceWakeEnable");
    ASSERT_TRUE(rs.Next());
    VARIANT off = VARIANT::FromBool(false);
    rs.SetFieldImp(u"Enable", off);
    EXPECT_EQ(CodeOf([&] { rs.SaveCurrent(); }), WBEM_E_ACCESS_DENIED);
    EXPECT_TRUE(capture->Contains("Failed to put object of class MSPower_DeviceWakeEnable"));
}

TEST_F(WMIConnectionTest, ApartmentOfTheThread)
{
    {
        CWMIConnection wmi;
        EXPECT_EQ(plat::CurrentApartment(), plat::ApartmentKind::MultiThreaded);
    }
    EXPECT_EQ(plat::ApartmentEntryCount(), 0u);

    std::thread([this] {
        ASSERT_EQ(plat::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CodeOf([] { CWMIConnection wmi; }), RPC_E_CHANGED_MODE);
        EXPECT_TRUE(capture->Contains("Call to CoInitializeEx failed."));
        EXPECT_EQ(plat::ApartmentEntryCount(), 1u);
        plat::CoUninitialize();
    }).join();
}

} // namespace
