// libquil's store file and authentication object.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/clock_double.h"
#include "platform/quil.h"
#include "quil_fixture.h"
#include "quil_store.h"
#include "test_gateway/pki.h"

namespace {

using namespace quil_test;

TEST(QuilStoreFormat, ReadsOnlyItsOwnText) {
    quil::store s;
    s.device = quil::device_digest("dev");
    // The length is given because the literal holds a zero byte; without it the string would end
    // after two of its eight bytes.
    s.bundle = std::string("\x30\x82\x00\x01 der", 8);
    s.not_after = 1893456000;
    std::string text = quil::store_text(s);
    quil::store back;
    ASSERT_TRUE(quil::store_parse(text, &back));
    EXPECT_EQ(back.device, s.device);
    EXPECT_EQ(back.bundle, s.bundle);
    EXPECT_EQ(back.not_after, s.not_after);
    // The header alone is a valid store. Since back still holds the device of the first parse, the
    // empty device below also shows that parsing resets its target.
    EXPECT_TRUE(quil::store_parse("quil-store 1\n", &back));
    EXPECT_TRUE(back.device.empty());
    // Each text breaks one rule: a known version, a newline at the very end, a device of 64
    // lower-case hex digits, bundle and not-after only as a pair, valid base64, a pure number, no
    // unknown lines. The long device has the right length and fails on its capitals alone.
    const char* bad[] = {
        "",
        "quil-store 2\n",
        "quil-store 1",
        "quil-store 1\ndevice abc\n",
        "quil-store 1\ndevice "
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ABCDEF\n",
        "quil-store 1\nbundle AAAA\n",
        "quil-store 1\nnot-after 5\n",
        "quil-store 1\nbundle !!!!\nnot-after 5\n",
        "quil-store 1\nbundle AAAA\nnot-after 5x\n",
        "quil-store 1\nextra line\n",
        "quil-store 1\nbundle AAAA\nnot-after 5",
    };
    for (const char* t : bad) {
        SCOPED_TRACE(t);
        EXPECT_FALSE(quil::store_parse(t, &back));
    }
}

TEST(QuilStoreFormat, TheBundleIsOnePaddedBase64Line) {
    // The lengths cover each padding case. One byte 0x30 gives the 6-bit groups 12 and 0, so MA
    // and two pads; 0x30 0x82 gives 12, 8, 8, so MII and one pad. Sixty bytes of 0xff become 80
    // slashes, which an encoder that wraps at 64 characters would split.
    struct Case {
        std::string bundle;
        const char* line;
    } cases[] = {
        {"\x30", "bundle MA==\n"},
        {"\x30\x82", "bundle MII=\n"},
        {std::string("\x30\x82\x00\x01 der", 8), "bundle MIIAASBkZXI=\n"},
        {std::string(60, '\xff'),
         "bundle ////////////////////////////////////////////////////////////////"
         "////////////////\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        quil::store s;
        s.bundle = c.bundle;
        // A bundle needs a not-after line to be parsed back; the value itself is arbitrary.
        s.not_after = 7;
        std::string text = quil::store_text(s);
        EXPECT_EQ(text, std::string("quil-store 1\n") + c.line + "not-after 7\n");
        quil::store back;
        ASSERT_TRUE(quil::store_parse(text, &back));
        EXPECT_EQ(back.bundle, c.bundle);
    }
    // Nothing but what the store writes: no missing padding, spaces or text after it.
    for (const char* value : {"MII", "MI I=", "MA==MA==", "MA=A", "M===", "MII=!"}) {
        SCOPED_TRACE(value);
        quil::store back;
        // MII lacks its pad, MA==MA== goes on after the padding, MA=A has a pad inside, and M===
        // carries six bits, too few for a byte.
        EXPECT_FALSE(quil::store_parse(
            std::string("quil-store 1\nbundle ") + value + "\nnot-after 7\n", &back));
    }
}

// Holds at most one authentication object, in m_, between library start and clean-up. Tests get it
// from open, which replaces the previous one.
class QuilObject : public ::testing::Test {
  protected:
    void SetUp() override {
        pki_ = test_gateway::make_pki(tervox_test::root() + "/pki");
        quil_global_config g{nullptr, 0};
        ASSERT_EQ(0, quil_global_init(&g));
    }
    void TearDown() override {
        // The object goes before the library it belongs to. m_ is still null in a test that never
        // calls open.
        quil_mauth_free(m_);
        quil_global_cleanup();
    }
    quil_mauth* open(const char* imei = "DEVICE-9") {
        // Pointers from an earlier open are dead after this, so tests reassign m. Clearing m_
        // keeps TearDown from freeing the old object again should quil_mauth_new fail.
        quil_mauth_free(m_);
        m_ = nullptr;
        // A named string keeps c_str() valid through quil_mauth_new; the pointer of a temporary
        // would dangle after its own statement.
        std::string store = store_path();
        quil_mauth_config c{};
        c.username = kUser;
        c.store_file = store.c_str();
        c.imei = imei;
        EXPECT_EQ(0, quil_mauth_new(&c, &m_));
        return m_;
    }
    test_gateway::pki_files pki_;
    quil_mauth* m_ = nullptr;
};

TEST_F(QuilObject, RegistrationAndTheSealedCertificate) {
    quil_mauth* m = open();
    EXPECT_EQ(QUIL_ERR_NOT_REGISTERED, quil_mauth_device_check_status(m));
    // A refused registration must not leave a store file, which the next check confirms.
    EXPECT_EQ(QUIL_ERR_REGISTER_REFUSED, quil_mauth_device_register(m, ""));
    EXPECT_FALSE(tervox_test::file_exists(store_path()));
    EXPECT_EQ(0, quil_mauth_device_register(m, "RC-7"));
    EXPECT_EQ(0, quil_mauth_device_check_status(m));
    struct stat st;
    ASSERT_EQ(0, stat(store_path().c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = tervox_test::read_file(store_path());
    EXPECT_EQ(text.find("DEVICE-9"), std::string::npos) << "no device id in clear";
    EXPECT_EQ(text.find("RC-7"), std::string::npos) << "no registration code";

    EXPECT_EQ(QUIL_ERR_CERT_MISSING, quil_mauth_cert_check_status(m));
    EXPECT_EQ(QUIL_ERR_CERT_BUNDLE, quil_mauth_cert_download(m, kPin)) << "no bundle beside it";
    ASSERT_TRUE(write_bundle_from(pki_.client_cert, pki_.client_key, kPin, bundle_path()));
    EXPECT_EQ(QUIL_ERR_CERT_PIN, quil_mauth_cert_download(m, "1111"));
    // The failed attempt with the wrong PIN changes nothing: the status stays "missing", not some
    // half-loaded state.
    EXPECT_EQ(QUIL_ERR_CERT_MISSING, quil_mauth_cert_check_status(m));
    EXPECT_EQ(0, quil_mauth_cert_download(m, kPin));
    EXPECT_EQ(0, quil_mauth_cert_check_status(m));

    // A new object reads it all back; another device is not registered.
    m = open();
    EXPECT_EQ(0, quil_mauth_device_check_status(m));
    EXPECT_EQ(0, quil_mauth_cert_check_status(m));
    m = open("OTHER-DEVICE");
    EXPECT_EQ(QUIL_ERR_NOT_REGISTERED, quil_mauth_device_check_status(m));
}

TEST_F(QuilObject, AnExpiredCertificate) {
    EVP_PKEY* key = test_gateway::read_key(pki_.client_key);
    X509* ca = test_gateway::read_cert(pki_.ca_cert);
    EVP_PKEY* ca_key = test_gateway::read_key(pki_.ca_key);
    // Made for the client's own key, since PKCS12_create rejects a certificate that does not match
    // the key.
    X509* old = expired_cert(key, ca, ca_key);
    ASSERT_TRUE(write_bundle(old, key, kPin, bundle_path()));
    X509_free(old);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    quil_mauth* m = open();
    ASSERT_EQ(0, quil_mauth_device_register(m, "RC"));
    // The download accepts an expired certificate; only the status check below reports the expiry.
    EXPECT_EQ(0, quil_mauth_cert_download(m, kPin));
    EXPECT_EQ(QUIL_ERR_CERT_EXPIRED, quil_mauth_cert_check_status(m));
}

TEST_F(QuilObject, TheCertificateEndsByTheClock) {
    quil_mauth* m = open();
    ASSERT_EQ(0, quil_mauth_device_register(m, "RC-7"));
    ASSERT_TRUE(write_bundle_from(pki_.client_cert, pki_.client_key, kPin, bundle_path()));
    ASSERT_EQ(0, quil_mauth_cert_download(m, kPin));
    quil::store st;
    // The end time is read from the store, so the test follows whatever validity make_pki gave the
    // certificate.
    ASSERT_TRUE(quil::store_parse(tervox_test::read_file(store_path()), &st));
    ASSERT_GT(st.not_after, 0);
    clock_double clock;
    // The end is exclusive: with a not_after of 1000, the certificate is good at 999 and expired
    // at 1000.
    clock.wall_at(static_cast<time_t>(st.not_after - 1));
    EXPECT_EQ(0, quil_mauth_cert_check_status(m));
    clock.wall_at(static_cast<time_t>(st.not_after));
    EXPECT_EQ(QUIL_ERR_CERT_EXPIRED, quil_mauth_cert_check_status(m));
}

TEST(QuilLog, LinesAreStampedByTheClock) {
    // The expected stamps are in UTC, so the zone is pinned before the library writes its first
    // line.
    setenv("TZ", "UTC0", 1);
    tzset();
    std::string log = tervox_test::root() + "/quil.log";
    {
        clock_double clock;
        clock.wall_at(1712174709);  // 20:05:09 UTC on 3 April 2024
        quil_global_config g{log.c_str(), 0};
        ASSERT_EQ(0, quil_global_init(&g));
        // Cleaned up while the clock double still exists, so the second line carries the same
        // fixed time.
        quil_global_cleanup();
    }
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(tervox_test::read_file(log),
              "2024-04-03 20:05:09 quil: global init, version quil 1.0.0\n"
              "2024-04-03 20:05:09 quil: global cleanup\n");
}

TEST_F(QuilObject, ADamagedStoreAndMissingSetUp) {
    tervox_test::write_file(store_path(), "quil-store 1\ngarbage\n");
    std::string store = store_path();
    quil_mauth_config c{};
    c.store_file = store.c_str();
    quil_mauth* m = nullptr;
    // A store that cannot be parsed yields no object at all, and m stays null.
    EXPECT_EQ(QUIL_ERR_STORE_FORMAT, quil_mauth_new(&c, &m));
    EXPECT_EQ(m, nullptr);
    c.store_file = nullptr;
    EXPECT_EQ(QUIL_ERR_ARGUMENT, quil_mauth_new(&c, &m));
    // A clean-up between two objects (a retry with another protocol) leaves
    // the library usable.
    quil_global_cleanup();
    // The damaged file would fail the next quil_mauth_new again; with it gone, the object starts
    // unregistered.
    std::filesystem::remove(store);
    c.store_file = store.c_str();
    EXPECT_EQ(0, quil_mauth_new(&c, &m));
    // This object is a local one that TearDown does not know, so it is freed here.
    quil_mauth_free(m);
    EXPECT_STREQ("device not registered", quil_strerror(QUIL_ERR_NOT_REGISTERED));
    EXPECT_STREQ("unknown error", quil_strerror(12345));
}

}  // namespace
