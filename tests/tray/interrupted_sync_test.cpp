// A synchronisation that the storage stopped on its way (the data folder
// turned read-only, the disk filled up) while it waited for KSeF, by every
// door that runs one: the window's "Synchronizuj teraz" and the service's
// loop for the active company and for another. The tray's company line tells
// the storage's cause within its room, without the data folder's path.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "background/company_sync.hpp"
#include "commands/ksef.hpp"
#include "coordination/lease.hpp"
#include "crypto/token_crypto.hpp"
#include "daemon/status.hpp"
#include "db/pool.hpp"
#include "ksef/client.hpp"
#include "status_lines.hpp"
#include "support/ksef_peer_fixture.hpp"
#include "support/migrated_db.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace interrupted_sync_test {

using namespace app_lib;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* nip_active = "5265877635";
constexpr const char* nip_other = "3935777054";

class TrayInterruptedSync : public test_support::KsefPeerTest {
  protected:
    void SetUp() override {
        KsefPeerTest::SetUp();
        peer().set_clock(*util::parse_rfc3339("2026-12-15T12:00:00Z"));
        for (const auto& [nip, token] : {std::pair{nip_active, "token-a"}, std::pair{nip_other, "token-b"}}) {
            ksef_peer::Account account;
            account.nip = nip;
            account.tokens = {token};
            peer().add_account(account);
        }
    }

    util::FixedClock clock_{*util::parse_rfc3339("2026-12-15T12:00:00Z")};
    util::ScopedClock scoped_clock_{clock_};
    test_support::TempDir temp_;
};

// The data folder a user has, under the test's own folder.
fs::path user_data_dir(const fs::path& home) { return home / ".local" / "share" / "pl.tovo.tolvka"; }

// Alfa (active) and Beta in a database of the folder, the client at the
// peer; each connection the pool hands out is opened anew, so that one
// opened after the folder turned read-only meets the folder as it is.
struct Program {
    explicit Program(const fs::path& folder) {
        test_support::place_migrated_database(folder / startup::database_file_name(db::KsefEnvironment::Test));
        auto options = startup::database_pool_options(folder / startup::database_file_name(db::KsefEnvironment::Test));
        options.idle_timeout = 0ms;
        pool = MUST(db::ConnectionPool::open(options));
        state = app_state::new_app_state(pool, db::KsefEnvironment::Test, folder, 1);
        auto connection = MUST(pool->acquire());
        MUST(connection->execute(
            "INSERT INTO company_config (id, company_name, nip, street, building_number, postal_code, city, "
            "ksef_token_encrypted) VALUES (1, 'Alfa', ?, 'Długa', '5', '00-001', 'Warszawa', ?), (2, 'Beta', ?, "
            "'Krótka', '7', '30-001', 'Kraków', ?)",
            nip_active, MUST(crypto::encrypt_stored_secret("token-a")), nip_other,
            MUST(crypto::encrypt_stored_secret("token-b"))));
    }
    ~Program() {
        snapshots.stop();
        state->background.shutdown();
    }
    db::Pool pool;
    app_state::SharedAppState state;
    daemon::StatusSnapshots snapshots;
    std::shared_ptr<core_events::RecordingSink> sink = std::make_shared<core_events::RecordingSink>();
};

// The company's synchronisation under its lease, as the service's loop runs it.
void in_the_loop(Program& program, std::int64_t company_id) {
    auto acquired = MUST(coordination::acquire_sync_lease(*program.state, company_id));
    auto lease = std::move(std::get<coordination::LeaseAcquired>(acquired).lease);
    if (company_id == 1)
        (void)ksef::orchestration::background_sync_active(program.state, program.sink, company_id, lease, {});
    else
        (void)ksef::orchestration::background_sync_inactive(program.state, program.sink, company_id, lease, {});
    coordination::release_sync_lease(std::move(lease));
}

TEST_F(TrayInterruptedSync, TheStoragesCauseStaysInTheLineWithoutTheFolder) {
    struct Door {
        const char* name;
        const char* company;
        std::function<void(Program&)> run;
    };
    const Door doors[] = {
        {"the window's synchronisation", "Alfa",
         [](Program& program) {
             (void)commands::sync_active_company(program.state, program.sink,
                                                 ksef::orchestration::SyncDirection::Forward);
         }},
        {"the loop, the active company", "Alfa", [](Program& program) { in_the_loop(program, 1); }},
        {"the loop, another company", "Beta", [](Program& program) { in_the_loop(program, 2); }},
    };
    struct Storage {
        const char* name;
        std::string cause;
    };
    const Storage storages[] = {
        {"a folder turned read-only", "folder danych programu jest tylko do odczytu"},
        {"a disk filled up", "brak miejsca na dysku z danymi programu"},
    };
    int run = 0;
    for (const auto& door : doors)
        for (const auto& storage : storages) {
            SCOPED_TRACE(std::string(door.name) + ", " + storage.name);
            const fs::path folder = user_data_dir(temp_.path() / std::to_string(++run));
            const bool read_only = storage.cause.starts_with("folder");
            std::optional<test_support::SmallDisk> disk;
            if (!read_only) {
                disk.emplace(folder, "8m");
                if (!disk->mounted()) GTEST_SKIP() << "the disk cannot be mounted here: " << disk->why_not();
            }
            struct Unmount {
                fs::path folder;
                bool mounted = false;
                ~Unmount() {
                    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
                }
            } unmount{folder};
            Program program(folder);
            auto client = MUST(ksef::to_result(
                ksef::ksef_client_new(db::KsefEnvironment::Test, peer().api_url(), {.pause = [](auto) {}})));
            program.state->ksef_session.client.write([&](auto& slot) { slot = client; });
            program.snapshots.start(program.state);

            peer().clear_faults();
            peer().clear_journal();
            peer().add_fault(ksef_peer::Fault::hold("POST /invoices/exports"));
            auto running = std::async(std::launch::async, [&] { door.run(program); });
            // Let go however the case ends, before the run is waited for.
            struct Release {
                ksef_peer::Peer& peer;
                ~Release() { peer.release_held(); }
            } release{peer()};
            ASSERT_TRUE(peer().wait_for_requests("POST /invoices/exports", 1, ksef_peer::Peer::Stage::Arrived, 30s));
            if (read_only) {
                if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    GTEST_SKIP() << "the folder cannot be mounted here: " << std::strerror(errno);
                unmount.mounted = true;
                ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                    << std::strerror(errno);
            } else {
                disk->fill();
            }
            // The failure comes after the run's login, which is a success with KSeF.
            clock_.advance(1min);
            peer().release_held();
            running.get();

            const std::string company = door.company;
            EXPECT_EQ(tray_test::company_lines(program.snapshots, company),
                      (std::vector<std::string>{company + ": nic nowego",
                                                fmt::format("{}: błąd 13:{:02}: {}", company, run, storage.cause)}));
        }
}

} // namespace interrupted_sync_test
