/*
 * Checks how host and service text becomes a vel_sockaddr, how resolver errors are mapped, how
 * escaped names are split, and how the name servers and default domain are read. The first groups
 * call the functions directly in the test process. The resolver tests pass a lambda to
 * run_with_fixture, which runs it in a forked child over substitute configuration files and sends
 * its result back as one string through a pipe. The parent compares that string, so a failed check
 * inside the child shows up as different text. RUN_OR_SKIP has to come before the comparison,
 * because the same string also carries the reason for a skip.
 */
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/vel_dns.h"
#include "platform/vel_interface.h"

namespace {

// Gives "host:port", or "none" for an address without a family, which is how a name server that
// the record cannot hold appears in the expected strings.
std::string addr_text(const vel_sockaddr& sa) {
    if (sa.family == VEL_AF_UNSPEC) {
        return "none";
    }
    char host[32];
    return std::string(vel_sockaddr_host_str(&sa, host, sizeof host)) + ":" +
           std::to_string(vel_sockaddr_port(&sa));
}

// --- Resolving into a socket address ------------------------------------------------------

TEST(DnsDatagram, ResolvesANumericHostAndService) {
    vel_sockaddr sa{};
    ASSERT_EQ(vel_sockaddr_init_dns_datagram(&sa, VEL_AF_INET, "127.0.0.1", "8900"), 0u);
    EXPECT_EQ(sa.family, VEL_AF_INET);
    // 16 is the size of an IPv4 sockaddr_in.
    EXPECT_EQ(sa.len, 16);
    EXPECT_EQ(addr_text(sa), "127.0.0.1:8900");

    // With no family asked for, a numeric IPv4 host must still give an IPv4 address.
    vel_sockaddr any{};
    ASSERT_EQ(vel_sockaddr_init_dns_datagram(&any, VEL_AF_UNSPEC, "127.0.0.1", "8901"), 0u);
    EXPECT_EQ(addr_text(any), "127.0.0.1:8901");
}

TEST(DnsDatagram, RefusesWhatItCannotHold) {
    vel_sockaddr sa{};
    EXPECT_EQ(vel_sockaddr_init_dns_datagram(nullptr, VEL_AF_INET, "127.0.0.1", "1"),
              VEL_ERR_INVALIDPARAMETER);
    EXPECT_EQ(vel_sockaddr_init_dns_datagram(&sa, VEL_AF_LOCAL, "127.0.0.1", "1"),
              VEL_ERR_NOTSUPPORTED);
    // A numeric IPv6 host never fits the IPv4 record: no bytes are copied in.
    EXPECT_EQ(vel_sockaddr_init_dns_datagram(&sa, VEL_AF_UNSPEC, "::1", "1"), VEL_ERR_NODATA);
    EXPECT_EQ(vel_sockaddr_init_dns_datagram(&sa, VEL_AF_INET, "127.0.0.1", "no-such-service-x"),
              VEL_ERR_NOTFOUND);
}

TEST(DnsDatagram, MapsResolverErrors) {
    struct Row {
        int gai;
        vel_error_t code;
    } rows[] = {
        {0, VEL_ERR_SUCCESS},
        {EAI_ADDRFAMILY, VEL_ERR_NODATA},
        {EAI_AGAIN, VEL_ERR_TRYAGAIN},
        {EAI_BADFLAGS, VEL_ERR_INVALIDPARAMETER},
        {EAI_FAIL, VEL_ERR_FAULT},
        {EAI_FAMILY, VEL_ERR_NOTSUPPORTED},
        {EAI_MEMORY, VEL_ERR_NOMEMORY},
        {EAI_NODATA, VEL_ERR_NODATA},
        {EAI_NONAME, VEL_ERR_NOTFOUND},
        {EAI_SERVICE, VEL_ERR_NOTFOUND},
        {EAI_SOCKTYPE, VEL_ERR_NOTSUPPORTED},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(vel_dns_error_from_gai(r.gai), r.code) << r.gai;
    }
    // EAI_SYSTEM means that the reason is in errno, so this case sits outside the table and sets
    // errno right before the call.
    errno = ENOMEM;
    EXPECT_EQ(vel_dns_error_from_gai(EAI_SYSTEM), VEL_ERR_NOMEMORY);
}

// --- Names and record types ---------------------------------------------------------------

TEST(DnsNames, SplitAtTheFirstUnescapedDot) {
    // In memory this is studio\.one.local: the backslash makes the first dot part of the label, so
    // the split falls at the second dot. The label keeps its backslash.
    char name[] = "studio\\.one.local";
    char* rest = nullptr;
    EXPECT_STREQ(vel_dns_name_first_label(name, &rest), "studio\\.one");
    EXPECT_STREQ(rest, "local");

    char plain[] = "studio";
    // Starts out non-null, so that the null check below proves the call wrote it when there is no
    // further label.
    rest = plain;
    EXPECT_STREQ(vel_dns_name_first_label(plain, &rest), "studio");
    EXPECT_EQ(rest, nullptr);

    // Each row holds a name and the text expected from the separator on, dot included; null means
    // there is no separator. "trailing" ends in a lone backslash, where the scan must stop at the
    // terminator and not step over it. ".lead" has its separator at the very start, after an empty
    // label.
    const char* cases[][2] = {
        {"nodots", nullptr},     {"a.b.c", ".b.c"},
        {"a\\\\.b", ".b"},  // an escaped backslash does not escape the dot
        {"trailing\\", nullptr}, {".lead", ".lead"},
        {"", nullptr},
    };
    for (auto& c : cases) {
        const char* dot = vel_dns_name_find_separator(c[0]);
        if (c[1] == nullptr) {
            EXPECT_EQ(dot, nullptr) << c[0];
        } else {
            ASSERT_NE(dot, nullptr) << c[0];
            EXPECT_STREQ(dot, c[1]);
        }
    }
    // A null name is accepted and has no separator.
    EXPECT_EQ(vel_dns_name_find_separator(static_cast<const char*>(nullptr)), nullptr);
}

TEST(DnsNames, RecordTypeTable) {
    EXPECT_STREQ(vel_string_table_get_string_for_value(k_vel_dns_rr_table, 33), "SRV");
    EXPECT_STREQ(vel_string_table_get_string_for_value(k_vel_dns_rr_table, 0), "INVALID");
    EXPECT_STREQ(vel_string_table_get_string_for_value(k_vel_dns_rr_table, 255), "ANY");
    // A value without an entry gives null, whereas 0 has an entry of its own.
    EXPECT_EQ(vel_string_table_get_string_for_value(k_vel_dns_rr_table, 99), nullptr);
}

// --- The resolver, against fixture files ------------------------------------------------------
//
// The fixture files are bound over /etc/resolv.conf, /etc/hosts and
// /etc/nsswitch.conf inside a child with a mount namespace (and host name) of
// its own, so the system's files are untouched and no query leaves the host.

struct Fixture {
    // Has no default, so each test supplies its resolver configuration. The default host name has
    // no dot, so no domain can be taken from it, and a null localdomain means the variable is
    // unset in the child.
    const char* resolv_conf;
    const char* hosts = "127.0.0.1 localhost\n";
    const char* host_name = "plainhost";
    const char* localdomain = nullptr;
};

// Writes the text to a temporary file and bind-mounts that file over target. Call it only after
// the child has its own private mounts, or the system's file would be covered for everyone. On
// failure it returns false with the reason in why.
bool bind_file(const char* text, const char* target, std::string* why) {
    char path[] = "/tmp/vel_dns_fixture_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        *why = "mkstemp failed";
        return false;
    }
    size_t n = std::strlen(text);
    // A short write counts as a failure, and the mount is then not attempted.
    bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    close(fd);
    ok = ok && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
    if (!ok) {
        *why = std::string("cannot bind a fixture over ") + target + ": " + std::strerror(errno);
    }
    unlink(path);  // the mount keeps the file alive
    return ok;
}

// Runs fn in the child and returns what it printed; "SKIP: ..." when the
// namespace cannot be made.
std::string run_with_fixture(const Fixture& f, const std::function<std::string()>& fn) {
    int p[2];
    if (pipe(p) != 0) {
        return "SKIP: no pipe";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string out;
        std::string why;
        // The order matters. The child first gets its own mount and host name namespaces, then
        // makes its mounts private, since shared ones would pass the binds back to the host, and
        // only then binds the files. The nsswitch line "hosts: files" limits host lookups to the
        // hosts file, so an unknown name fails without a DNS query.
        if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) {
            out = std::string("SKIP: no mount namespace: ") + std::strerror(errno);
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            out = "SKIP: cannot make the mounts private";
        } else if (!bind_file(f.resolv_conf, "/etc/resolv.conf", &why) ||
                   !bind_file(f.hosts, "/etc/hosts", &why) ||
                   !bind_file("hosts: files\n", "/etc/nsswitch.conf", &why)) {
            out = "SKIP: " + why;
        } else {
            sethostname(f.host_name, std::strlen(f.host_name));
            if (f.localdomain != nullptr) {
                setenv("LOCALDOMAIN", f.localdomain, 1);
            } else {
                // The resolver lets LOCALDOMAIN and RES_OPTIONS override its file, so values
                // inherited from the caller's environment would change the results.
                unsetenv("LOCALDOMAIN");
            }
            unsetenv("RES_OPTIONS");
            out = fn();
        }
        ssize_t ignored = write(p[1], out.data(), out.size());
        (void)ignored;
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // test process.
        _exit(0);
    }
    // The parent has to drop its copy of the write end, or read would not report the end of the
    // data after the child exits.
    close(p[1]);
    std::string out;
    pollfd pfd{p[0], POLLIN, 0};
    char buf[512];
    while (poll(&pfd, 1, 10000) > 0) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. The 6 is the length of "SKIP: ".
#define RUN_OR_SKIP(out)                     \
    do {                                     \
        if ((out).rfind("SKIP: ", 0) == 0) { \
            GTEST_SKIP() << (out).substr(6); \
        }                                    \
    } while (0)

// The addresses come from ranges reserved for documentation. Three servers are as many as glibc's
// resolver keeps, and the third is IPv6, which the IPv4 record cannot hold.
constexpr const char* kResolvConf =
    "# written by the test\n"
    "domain studio.example\n"
    "nameserver 192.0.2.1\n"
    "nameserver 198.51.100.7\n"
    "nameserver 2001:db8::1\n";

TEST(DnsResolver, ReadsTheNameServersOfTheConfiguration) {
    Fixture f{kResolvConf};
    std::string out = run_with_fixture(f, [] {
        std::string r;
        uint32_t count = 0;
        // A null array with a count of 0 asks just for the number of servers.
        vel_error_t e = vel_inet_get_dns_servers(&count, nullptr);
        r += "count=" + std::to_string(e) + "/" + std::to_string(count);
        vel_sockaddr servers[4];
        // The fill pattern makes a slot that was not written recognizable. The IPv6 server's slot
        // must come back as "none", which shows that it was written but without an address.
        std::memset(servers, 0xab, sizeof servers);
        count = 4;
        vel_inet_get_dns_servers(&count, servers);
        r += " all=" + std::to_string(count);
        for (uint32_t i = 0; i < 3; ++i) {
            r += " " + addr_text(servers[i]);
        }
        // Fewer slots than servers: only those are written, the count is the full one.
        std::memset(servers, 0xab, sizeof servers);
        count = 1;
        vel_inet_get_dns_servers(&count, servers);
        r += " one=" + std::to_string(count) + " " + addr_text(servers[0]) +
             (servers[1].raw[0] == 0xab ? " untouched" : " written");
        return r;
    });
    RUN_OR_SKIP(out);
    EXPECT_EQ(out, "count=0/3 all=3 192.0.2.1:0 198.51.100.7:0 none one=3 192.0.2.1:0 untouched");
}

TEST(DnsResolver, ReadsTheDefaultDomain) {
    Fixture f{kResolvConf};
    std::string out = run_with_fixture(f, [] {
        char buf[64];
        vel_error_t e = vel_inet_get_dns_domain_name(buf, sizeof buf);
        std::string r = std::to_string(e) + ":" + buf;
        // Room for four characters and the terminator, so studio.example is cut to "stud" and the
        // call returns the code printed as 8.
        char small[5];
        e = vel_inet_get_dns_domain_name(small, sizeof small);
        r += " " + std::to_string(e) + ":" + small;
        r += " " + std::to_string(vel_inet_get_dns_domain_name(nullptr, 4));
        return r;
    });
    RUN_OR_SKIP(out);
    EXPECT_EQ(out, "0:studio.example 8:stud 3");
}

TEST(DnsResolver, DomainFromTheEnvironmentAndNoneAtAll) {
    Fixture with_env{kResolvConf};
    // LOCALDOMAIN must win over the domain line, which is still in the file.
    with_env.localdomain = "override.example";
    std::string out = run_with_fixture(with_env, [] {
        char buf[64] = {};
        vel_error_t e = vel_inet_get_dns_domain_name(buf, sizeof buf);
        return std::to_string(e) + ":" + buf;
    });
    RUN_OR_SKIP(out);
    EXPECT_EQ(out, "0:override.example");

    Fixture bare{"nameserver 192.0.2.1\n"};  // no domain, and a host name without one
    out = run_with_fixture(bare, [] {
        char buf[64] = {};
        return std::to_string(vel_inet_get_dns_domain_name(buf, sizeof buf));
    });
    RUN_OR_SKIP(out);
    EXPECT_EQ(out, std::to_string(VEL_ERR_NOTFOUND));
}

TEST(DnsResolver, HostNamesFromTheHostsFileWithTheFirstIpv4Chosen) {
    Fixture f{kResolvConf};
    // The IPv6 entry of dualhost comes first, so the lookup has to pass over it to reach the IPv4
    // one. v6only exists but has no usable address, which gives NODATA, while an unknown name
    // gives NOTFOUND.
    f.hosts =
        "::1 dualhost v6only\n"
        "192.0.2.55 dualhost\n";
    std::string out = run_with_fixture(f, [] {
        std::string r;
        vel_sockaddr sa{};
        vel_error_t e = vel_sockaddr_init_dns_datagram(&sa, VEL_AF_UNSPEC, "dualhost", "9");
        r += std::to_string(e) + ":" + addr_text(sa);
        e = vel_sockaddr_init_dns_datagram(&sa, VEL_AF_UNSPEC, "v6only", "9");
        r += " " + std::to_string(e);
        e = vel_sockaddr_init_dns_datagram(&sa, VEL_AF_INET, "no-such-host.invalid", "9");
        r += " " + std::to_string(e);
        return r;
    });
    RUN_OR_SKIP(out);
    EXPECT_EQ(out, "0:192.0.2.55:9 " + std::to_string(VEL_ERR_NODATA) + " " +
                       std::to_string(VEL_ERR_NOTFOUND));
}

TEST(DnsResolver, RejectsANullCount) {
    EXPECT_EQ(vel_inet_get_dns_servers(nullptr, nullptr), VEL_ERR_INVALIDPARAMETER);
}

}  // namespace
