// The driver object made on a machine without any unit: what a host sees from every operation,
// the error text and its size limit, and the future selectors.
#include "Tests/Asio/AsioDriverSupport.h"

#include <string.h>

namespace AsioDriverTest {
namespace {

class NoUnit : public DriverMachine
{
protected:
    void SetUp() override
    {
        DriverMachine::SetUp();
        Sim::ProcessScope scope(process);
        driver = CreateDriver();
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override
    {
        if (driver != nullptr) {
            Sim::ProcessScope scope(process);
            EXPECT_EQ(driver->Release(), 0u);
        }
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
    }
    LONG LastResult() const { return static_cast<AsioOurs*>(driver)->lastResult; }

    IASIO* driver = nullptr;
};

TEST_F(NoUnit, InitFailsAndTheErrorMessageSaysWhy)
{
    Sim::ProcessScope scope(process);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    char message[200];
    memset(message, 0x7E, sizeof(message));
    driver->getErrorMessage(message);
    EXPECT_STREQ(message, "Can not found a device. Please connect the device.");
    EXPECT_EQ(static_cast<unsigned char>(message[strlen(message) + 1]), 0x7Eu) << "nothing beyond the NUL";
    driver->getErrorMessage(nullptr);

    char name[32];
    memset(name, 0x7E, sizeof(name));
    driver->getDriverName(name);
    EXPECT_STREQ(name, "TALO-STATION");
    EXPECT_EQ(static_cast<unsigned char>(name[13]), 0x7Eu) << "13 bytes with the NUL";
    driver->getDriverName(nullptr);
    EXPECT_EQ(driver->getDriverVersion(), 1);
}

TEST_F(NoUnit, ErrorMessageNeverExceeds124Bytes)
{
    Sim::ProcessScope scope(process);
    auto* object = static_cast<AsioOurs*>(driver);
    memset(object->errorText, 'x', sizeof(object->errorText)); // no NUL at all
    char message[200];
    memset(message, 0x7E, sizeof(message));
    driver->getErrorMessage(message);
    EXPECT_EQ(strlen(message), 123u);
    EXPECT_EQ(static_cast<unsigned char>(message[124]), 0x7Eu);
}

TEST_F(NoUnit, UnitOperationsAnswerNotPresentAndStoreIt)
{
    Sim::ProcessScope scope(process);
    LONG a = 7, b = 7, c = 7, d = 7;
    ASIOSampleRate rate = 1.0;
    ASIOClockSource clocks[2] = {};
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    ASIOChannelInfo info = {};
    ASIOBufferInfo buffers[1] = {{ASIOTrue, 0, {nullptr, nullptr}}};
    ASIOCallbacks callbacks = {};
    const struct
    {
        const char* name;
        std::function<ASIOError()> call;
    } cases[] = {
        {"start", [&] { return driver->start(); }},
        {"stop", [&] { return driver->stop(); }},
        {"getChannels", [&] { return driver->getChannels(&a, &b); }},
        {"getLatencies", [&] { return driver->getLatencies(&a, &b); }},
        {"getBufferSize", [&] { return driver->getBufferSize(&a, &b, &c, &d); }},
        {"canSampleRate", [&] { return driver->canSampleRate(44100.0); }},
        {"getSampleRate", [&] { return driver->getSampleRate(&rate); }},
        {"setSampleRate", [&] { return driver->setSampleRate(48000.0); }},
        {"getClockSources", [&] { return driver->getClockSources(clocks, &a); }},
        {"setClockSource", [&] { return driver->setClockSource(0); }},
        {"getSamplePosition", [&] { return driver->getSamplePosition(&position, &stamp); }},
        {"getChannelInfo", [&] { return driver->getChannelInfo(&info); }},
        {"createBuffers", [&] { return driver->createBuffers(buffers, 1, 256, &callbacks); }},
        {"disposeBuffers", [&] { return driver->disposeBuffers(); }},
    };
    for (const auto& c : cases) {
        static_cast<AsioOurs*>(driver)->lastResult = 12345;
        EXPECT_EQ(c.call(), ASE_NotPresent) << c.name;
        EXPECT_EQ(LastResult(), ASE_NotPresent) << c.name;
    }
    EXPECT_EQ(rate, 1.0) << "nothing written";
    EXPECT_EQ(buffers[0].buffers[0], nullptr);
}

TEST_F(NoUnit, CountsSizesAndLatenciesReadZero)
{
    Sim::ProcessScope scope(process);
    LONG inputs = 7, outputs = 7;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_NotPresent);
    EXPECT_EQ(inputs, 0);
    EXPECT_EQ(outputs, 0);
    LONG in = 7, out = 7;
    EXPECT_EQ(driver->getLatencies(&in, &out), ASE_NotPresent);
    EXPECT_EQ(in, 0);
    EXPECT_EQ(out, 0);
    LONG sizes[4] = {7, 7, 7, 7};
    EXPECT_EQ(driver->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]), ASE_NotPresent);
    EXPECT_EQ(sizes[0] | sizes[1] | sizes[2] | sizes[3], 0);
    // Null pointers are answered, not followed.
    EXPECT_EQ(driver->getChannels(nullptr, nullptr), ASE_NotPresent);
    EXPECT_EQ(driver->getLatencies(nullptr, &out), ASE_NotPresent);
    EXPECT_EQ(driver->getBufferSize(nullptr, nullptr, nullptr, nullptr), ASE_NotPresent);
}

TEST_F(NoUnit, FutureSelectors)
{
    Sim::ProcessScope scope(process);
    ASIOInputMonitor monitor = {-1, 0, 0x20000000, ASIOTrue, 0};
    const struct
    {
        LONG selector;
        ASIOError expected;
    } cases[] = {
        {0, ASE_InvalidParameter},
        {17, ASE_InvalidParameter},
        {-1, ASE_InvalidParameter},
        {kAsioEnableTimeCodeRead, ASE_NotPresent},
        {kAsioDisableTimeCodeRead, ASE_NotPresent},
        {kAsioSetInputMonitor, ASE_NotPresent},
        {kAsioCanInputMonitor, ASE_NotPresent},
        {kAsioCanTimeInfo, ASE_NotPresent},
        {kAsioCanOutputMeter, ASE_NotPresent},
    };
    for (const auto& c : cases) {
        static_cast<AsioOurs*>(driver)->lastResult = 12345;
        EXPECT_EQ(driver->future(c.selector, &monitor), c.expected) << c.selector;
        EXPECT_EQ(LastResult(), 12345) << "future stores nothing";
    }
}

TEST_F(NoUnit, ControlPanelAndOutputReadyAnswerOk)
{
    Sim::ProcessScope scope(process);
    EXPECT_EQ(driver->outputReady(), ASE_OK);
    // Loaded as COM loads it, the library knows its folder, where the panel is installed.
    HMODULE library = LoadLibraryW(reinterpret_cast<LPCWSTR>(AsioDriverPath().c_str()));
    ASSERT_NE(library, nullptr);
    Platform::AddMachineFile(u"C:\\Windows\\System32\\Vxdp4420.exe");
    static_cast<AsioOurs*>(driver)->lastResult = 12345;
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    EXPECT_EQ(LastResult(), ASE_OK);
    std::vector<Platform::LaunchRecord> launches = Platform::LaunchRecords();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].commandLine, u"\"C:\\Windows\\System32\\Vxdp4420.exe\" DrvConfig 0");
    EXPECT_EQ(launches[0].program, u"C:\\Windows\\System32\\Vxdp4420.exe");
    EXPECT_EQ(launches[0].show, static_cast<UINT>(SW_SHOW));
    EXPECT_TRUE(launches[0].started);
    EXPECT_TRUE(FreeLibrary(library));
}

} // namespace
} // namespace AsioDriverTest
