/*
 * Exercises the USB layer against the simulated scanner, a singleton whose state every device
 * object shares. Device objects are built from the driver interface GUID and see the units the
 * simulator has plugged. Control requests and bulk reads go through their endpoints, and the
 * setup-style functions enumerate the present devices. Each test changes the simulator (unplug,
 * stall, time scale, injected failures) and checks what the layer reports. A bulk read is begun,
 * waited on and finished in that order, each with its own Overlapped and context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SimScanner.h"
#include "UsbDevice.h"
#include "UsbSetup.h"

namespace {

using sim::Side;

// The simulator is reset both before and after each test, so unplugged units, stalls and failure
// flags never carry over into the next test.
class UsbLayer : public ::testing::Test {
protected:
    void SetUp() override { sim::Scanner::Get().Reset(); }
    void TearDown() override { sim::Scanner::Get().Reset(); }
    sim::Scanner& scanner = sim::Scanner::Get();
};

// With both units plugged, the left unit is index 0 and the right unit index 1. When a unit is
// unplugged, the later indices move down. A failed Open leaves the object closed, with null
// endpoints.
TEST_F(UsbLayer, DeviceCountShiftsWhenAUnitLeaves) {
    CCyUSBDevice device(nullptr, scanner::kDriverInterfaceGuid);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_EQ(device.DeviceCount(), 2);
    EXPECT_EQ(device.DeviceName(), "KALDROL");
    ASSERT_TRUE(device.Open(1));
    EXPECT_EQ(device.DeviceName(), "KALDROR");
    EXPECT_EQ(device.VendorId(), scanner::VendorId());
    EXPECT_EQ(device.ProductId(), 0x3100);

    scanner.Unplug(Side::Left);
    EXPECT_EQ(device.DeviceCount(), 1);
    ASSERT_TRUE(device.Open(0));  // the right unit moved to index 0
    EXPECT_EQ(device.DeviceName(), "KALDROR");
    EXPECT_FALSE(device.Open(1));
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(device.ControlEndpoint(), nullptr);
    EXPECT_EQ(device.BulkInEndpoint(), nullptr);

    // The right unit is put first, so the left unit plugged back in lands at index 1.
    scanner.SetFirstInEnumeration(Side::Right);
    scanner.Plug(Side::Left);
    ASSERT_TRUE(device.Open(1));
    EXPECT_EQ(device.DeviceName(), "KALDROL");

    // While the device-object failure is set, construction throws instead of yielding a closed
    // object. The flag is cleared before the no-unit case.
    scanner.SetDeviceObjectFailure(true);
    EXPECT_THROW(CCyUSBDevice(nullptr, scanner::kDriverInterfaceGuid), std::bad_alloc);
    scanner.Unplug(Side::Left);
    scanner.Unplug(Side::Right);
    scanner.SetDeviceObjectFailure(false);
    CCyUSBDevice empty(nullptr, scanner::kDriverInterfaceGuid);  // no unit: still created
    EXPECT_FALSE(empty.IsOpen());
    EXPECT_EQ(empty.DeviceCount(), 0);
}

// Request 0xB2 with a value sets the left unit's infrared level, and 0xAE reads 256 bytes of its
// primary record. Every request, including a stalled one, lands in the simulator's log with its
// direction, value, length and result.
TEST_F(UsbLayer, ControlRequestsAreAnsweredAndLogged) {
    CCyUSBDevice device(nullptr, scanner::kDriverInterfaceGuid);
    CCyControlEndPoint* ep = device.ControlEndpoint();
    ASSERT_NE(ep, nullptr);
    ep->request = 0xB2;
    ep->value = 7;
    std::int32_t len = 0;
    EXPECT_TRUE(ep->Transfer(nullptr, len));
    EXPECT_EQ(scanner.Status(Side::Left).irLevel, 7);

    std::uint8_t record[256];
    // The endpoint keeps direction, request and value between transfers, so each transfer sets
    // every field it depends on.
    ep->direction = usb::Direction::FromDevice;
    ep->request = 0xAE;
    ep->value = 0x1F00;
    len = 256;
    EXPECT_TRUE(ep->Transfer(record, len));
    EXPECT_EQ(len, 256);
    EXPECT_EQ(0, std::memcmp(record, scanner.PrimaryRecord(Side::Left).data(), 256));

    ep->request = 0x99;  // unknown requests stall
    len = 0;
    EXPECT_FALSE(ep->Transfer(nullptr, len));

    const auto log = scanner.RequestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].request, 0xB2);
    EXPECT_FALSE(log[0].in);
    EXPECT_EQ(log[0].value, 7);
    EXPECT_EQ(log[1].request, 0xAE);
    EXPECT_TRUE(log[1].in);
    EXPECT_EQ(log[1].length, 256);
    EXPECT_FALSE(log[2].ok);

    scanner.Unplug(Side::Left);  // the open handle goes dead
    // The direction is set back explicitly, since the previous read left it on FromDevice.
    ep->direction = usb::Direction::ToDevice;
    ep->request = 0xAC;
    ep->value = 0;
    EXPECT_FALSE(ep->Transfer(nullptr, len));
}

// One outstanding bulk read. The buffer is 32768 bytes. ov holds the address of this slot's own
// event, which a copied slot would not share, so the slot vectors are sized once. context comes
// from BeginDataXfer and goes back to FinishDataXfer.
struct Slot {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(32768);
    usb::Event event;
    usb::Overlapped ov{&event};
    usb::XferContext* context = nullptr;
};

// All 60 reads are queued on two handles to the left unit before any is waited on. They must
// complete in queue order, since joined in order they form one contiguous stream: 60 × 32768 =
// 1,966,080 bytes.
TEST_F(UsbLayer, TransfersCompleteInQueueOrderAcrossHandlesAndCarryTheStream) {
    // Two device objects on the same unit draw from its one stream.
    CCyUSBDevice a(nullptr, scanner::kDriverInterfaceGuid);
    CCyUSBDevice b(nullptr, scanner::kDriverInterfaceGuid);
    std::vector<Slot> slots(60);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        CCyBulkEndPoint* ep = (i % 2 ? b : a).BulkInEndpoint();
        slots[i].context = ep->BeginDataXfer(slots[i].buffer.data(), 32768, &slots[i].ov);
        EXPECT_EQ(ep->ntStatus, 0u);
    }
    std::vector<std::uint8_t> stream;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        CCyBulkEndPoint* ep = (i % 2 ? b : a).BulkInEndpoint();
        ASSERT_TRUE(ep->WaitForXfer(&slots[i].ov, 100));
        std::int32_t len = 32768;
        ASSERT_TRUE(
            ep->FinishDataXfer(slots[i].buffer.data(), len, &slots[i].ov, slots[i].context));
        EXPECT_EQ(len, 32768);
        EXPECT_EQ(ep->bytesTransferred, 32768);
        stream.insert(stream.end(), slots[i].buffer.begin(), slots[i].buffer.end());
    }
    // Frames back to back: marker, header, pixels with the index; no 0xFF outside markers.
    for (std::uint64_t frame = 0; frame < 2; ++frame) {
        const std::uint8_t* f = stream.data() + frame * sim::kFrameBytes;
        EXPECT_EQ(0, std::memcmp(f, sim::kMarker, 5));
        EXPECT_EQ(sim::FrameIndexFromPixels(f + sim::kHeaderBytes), frame);
    }
    // Counting every 0xFF byte checks that headers and pixels never contain one, since the only
    // ones allowed are the markers' own.
    std::size_t ffs = 0;
    for (std::uint8_t byte : stream) ffs += byte == 0xFF;
    EXPECT_EQ(ffs, 2u * 3u);  // three markers in 1.96 MB, two 0xFF each
}

// A time scale of 0.01 runs the simulator's clock faster, which keeps the stall and unplug waits
// short.
TEST_F(UsbLayer, StallTimesOutAbortCancelsAndUnplugCompletesWithNoData) {
    scanner.SetTimeScale(0.01);
    CCyUSBDevice device(nullptr, scanner::kDriverInterfaceGuid);
    CCyBulkEndPoint* ep = device.BulkInEndpoint();
    scanner.SetStall(Side::Left, true);
    Slot s1, s2;
    s1.context = ep->BeginDataXfer(s1.buffer.data(), 32768, &s1.ov);
    s2.context = ep->BeginDataXfer(s2.buffer.data(), 32768, &s2.ov);
    // A stalled pipe leaves the read pending, so the wait times out with kErrorIoPending rather
    // than failing the transfer.
    EXPECT_FALSE(ep->WaitForXfer(&s1.ov, 1500));
    EXPECT_EQ(ep->lastError, usb::kErrorIoPending);
    ep->Abort();
    EXPECT_TRUE(s1.event.Wait(2000));
    std::int32_t len = 32768;
    EXPECT_FALSE(ep->FinishDataXfer(s1.buffer.data(), len, &s1.ov, s1.context));
    EXPECT_EQ(len, 0);

    // s2 was aborted too: the abort covers the unit's pipe.
    EXPECT_TRUE(ep->WaitForXfer(&s2.ov, 10));
    len = 32768;
    EXPECT_FALSE(ep->FinishDataXfer(s2.buffer.data(), len, &s2.ov, s2.context));

    Slot s3;
    s3.context = ep->BeginDataXfer(s3.buffer.data(), 32768, &s3.ov);
    // Unplugging completes the pending read, with zero bytes and a failed finish, instead of
    // leaving it to hang.
    scanner.Unplug(Side::Left);
    EXPECT_TRUE(ep->WaitForXfer(&s3.ov, 1500));
    len = 32768;
    EXPECT_FALSE(ep->FinishDataXfer(s3.buffer.data(), len, &s3.ov, s3.context));
    EXPECT_EQ(ep->bytesTransferred, 0);

    Slot s4;
    s4.context = ep->BeginDataXfer(s4.buffer.data(), 32768, &s4.ov);
    EXPECT_NE(ep->ntStatus, 0u);  // a dead handle refuses new transfers
}

// The right unit is unplugged, so exactly one interface is enumerated. The left unit's bus
// description is removed, so that property query fails while DeviceDescription still succeeds.
TEST_F(UsbLayer, PresenceEnumerationSteps) {
    scanner.Unplug(Side::Right);
    sim::UnitIdentity left = scanner.Identity(Side::Left);
    left.busDescription.reset();
    scanner.SetIdentity(Side::Left, left);

    usb::DeviceInfoSet* set = usb::CreateDeviceInfoSet(
        &scanner::kUsbDeviceInterfaceClassGuid,
        usb::kDigcfPresent | usb::kDigcfAllClasses | usb::kDigcfDeviceInterface);
    ASSERT_NE(set, nullptr);
    usb::DeviceInterfaceData data;
    ASSERT_TRUE(usb::EnumDeviceInterfaces(set, scanner::kDriverInterfaceGuid, 0, &data));
    std::uint32_t required = 0;
    // The detail query takes two calls: one with no buffer, which fails with
    // kErrorInsufficientBuffer and reports the size needed, then one with a buffer of that size.
    EXPECT_FALSE(usb::GetDeviceInterfaceDetail(set, data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(usb::GetLastError(), usb::kErrorInsufficientBuffer);
    std::vector<char> path(required);
    usb::DeviceInfoElement element;
    ASSERT_TRUE(
        usb::GetDeviceInterfaceDetail(set, data, path.data(), required, &required, &element));
    EXPECT_NE(std::string(path.data()).find("vid_a1b2&pid_3100"), std::string::npos);
    char text[1024];
    EXPECT_FALSE(usb::GetDeviceProperty(set, element, usb::DeviceProperty::BusReportedDescription,
                                        text, sizeof(text)));
    EXPECT_TRUE(usb::GetDeviceProperty(set, element, usb::DeviceProperty::DeviceDescription, text,
                                       sizeof(text)));
    std::uint32_t problem = 99;
    EXPECT_TRUE(usb::GetDeviceProblemCode(set, element, &problem));
    EXPECT_EQ(problem, 0u);
    EXPECT_FALSE(usb::EnumDeviceInterfaces(set, scanner::kDriverInterfaceGuid, 1, &data));
    EXPECT_EQ(usb::GetLastError(), usb::kErrorNoMoreItems);
    usb::DestroyDeviceInfoSet(set);

    set = usb::CreateDeviceInfoSet(&scanner::kUsbDeviceSetupClassGuid, usb::kDigcfPresent);
    ASSERT_TRUE(usb::EnumDeviceInfo(set, 0, &element));
    ASSERT_TRUE(usb::GetDeviceInstanceId(set, element, text, sizeof(text), &required));
    EXPECT_STREQ(text, "USB\\VID_A1B2&PID_3100\\SIML0001");
    EXPECT_FALSE(usb::EnumDeviceInfo(set, 1, &element));
    usb::DestroyDeviceInfoSet(set);

    // With the info-set failure injected, CreateDeviceInfoSet returns null, which callers must
    // check before enumerating.
    scanner.SetInfoSetFailure(true);
    EXPECT_EQ(usb::CreateDeviceInfoSet(&scanner::kUsbDeviceSetupClassGuid, usb::kDigcfPresent),
              nullptr);
}

}  // namespace
