/*
 * Builds the services of one run in dependency order, hands them to a root object, and later
 * reconciles, reconnects and disposes them. Start-up settles the stored identifier and device name
 * and flushes them before the signaling client exists, then creates the transfer services, many of
 * which take plain references to earlier ones. The shared pointers in the services struct are what
 * keep those references valid. Event handlers hold weak pointers and lock them for each event,
 * while the reconciliation coroutines hold shared ones across their waits. A life token, dropped
 * by dispose, tells work still waiting that it must not connect any more.
 */
#include "app/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/platform/app_paths.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/platform/secure_storage.hpp"
#include "app/services/deferred_transfer_coordinator.hpp"
#include "app/services/file_preparation_service.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/device_name_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_diagnostics.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/signaling/hotspot_service.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/text.hpp"
#include "app/utils/time.hpp"

#include "app/imports.hpp"

namespace marrobel::app {
namespace {

// These strings are the names under which values are stored between runs. Changing the first makes
// the next start miss the stored identifier and, with no legacy one, create another. The legacy
// keys are only read, as a fallback when the current key is absent.
constexpr const char* kInstanceIdKey = "marrobel.instance_id";
constexpr const char* kLegacySenderIdKey = "marrobel.sender_id";
constexpr const char* kDeviceNameKey = "marrobel.device_name";
constexpr const char* kLegacySenderNameKey = "marrobel.sender_name";
constexpr const char* kDeviceNameCustomKey = "marrobel.device_name_custom";
constexpr const char* kDefaultDeviceNameKey = "marrobel.default_device_name";
constexpr const char* kObsoleteSignalUrlKey = "marrobel.signal_url";

// Digits come out lowest first, so each goes in at the front: 36 gives "0", then "1" before it,
// hence "10". Zero needs its own case because the loop would leave the text empty.
std::string toBase36(std::uint64_t value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36]);
    value /= 36;
  }
  return digits;
}

// The core clock's wall time, for services that stamp records.
NowSource systemClockNow(Clock& clock) {
  // The returned function keeps a reference to the clock, so the clock must outlive every service
  // that is given it.
  return [&clock] { return toDateTime(clock.systemNow()); };
}

}  // namespace

// Keeps the services alive for as long as a reconciliation started from an event runs.
static boost::asio::awaitable<void> reconcileHolding(std::shared_ptr<TransferSender> sender,
                                                     std::shared_ptr<TransferReceiver> receiver,
                                                     std::shared_ptr<BackgroundLanTransfer> background) {
  // The callee takes plain references; the shared pointers in this coroutine's frame keep them
  // valid across its waits.
  co_await reconcileNativeEvents(*sender, *receiver, *background);
}

const char* marrobelVersion() {
  return "0.1.0";
}

// A time before the epoch counts as 0, since a negative count cast to unsigned would turn into a
// huge number. For example, 36 microseconds and a random 35 give "10-z". The random part tells
// apart identifiers made in the same microsecond.
std::string newSenderId(SystemTime now) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return toBase36(static_cast<std::uint64_t>(micros < 0 ? 0 : micros)) + "-" + toBase36(secureRandomU32());
}

MarrobelApp::MarrobelApp(boost::asio::any_io_executor executor, AppServices services)
    : executor_(std::move(executor)), services_(std::move(services)) {}

// Does not dispose: that is a coroutine and has to be awaited beforehand, or the final preferences
// flush is skipped. The struct's members are released in reverse order of declaration, so services
// go before those they refer to.
MarrobelApp::~MarrobelApp() = default;

void MarrobelApp::afterFirstFrame() {
  auto storage = services_.receiveStorage;
  spawnLogged(executor_, storage->cleanupFinishedStaging(services_.taskStore->tasks()),
              "Cleanup of canceled incoming part files");
}

// The root may be disposed and destroyed while the reconciliation waits: this holds the services it uses and
// checks the root's life token, never the root itself, after the wait.
static boost::asio::awaitable<void> bringNetworkUpHolding(std::weak_ptr<void> rootAlive,
                                                          std::shared_ptr<TransferSender> sender,
                                                          std::shared_ptr<TransferReceiver> receiver,
                                                          std::shared_ptr<BackgroundLanTransfer> background,
                                                          std::shared_ptr<SignalingClient> signaling) {
  co_await reconcileNativeEvents(*sender, *receiver, *background);
  // The shared pointers keep the services in memory even after dispose, so only the token shows
  // that the signaling client must not be connected. A failed reconciliation step is logged by the
  // callee and does not prevent the connect.
  if (rootAlive.expired()) co_return;
  co_await signaling->connect();
}

// Not a coroutine itself: the pointers are copied out of the root at the call, so the returned
// awaitable can run later without touching the root. Called after dispose, it passes on an already
// expired token and never connects.
boost::asio::awaitable<void> MarrobelApp::bringNetworkUp() {
  return bringNetworkUpHolding(alive_, services_.sender, services_.receiver, services_.background,
                               services_.signaling);
}

void MarrobelApp::didChangeAppLifecycleState(AppLifecycleState state) {
  if (state != AppLifecycleState::resumed || disposed_) return;
  auto signaling = services_.signaling;
  if (signaling->status() == SignalingStatus::online) {
    signaling->requestReceivers();
  } else {
    // Any status other than online leads here. The lambda captures the client, not the root.
    spawnLogged(
        executor_, [signaling] { return signaling->connect(); }, "Signaling connect");
  }
}

// The flag is set before the only wait, so a second call returns at once, even while the first is
// still flushing. The coordinator goes first because it was built on the services after it, and
// each subscription is cancelled before the service that feeds it is disposed.
boost::asio::awaitable<void> MarrobelApp::dispose() {
  if (disposed_) co_return;
  disposed_ = true;
  alive_.reset();
  services_.coordinator->dispose();
  services_.sender->dispose();
  services_.receiver->dispose();
  services_.backgroundEvents.cancel();
  services_.background->dispose();
  services_.authenticatedPeers.cancel();
  services_.signaling->dispose();
  services_.hotspot->dispose();
  services_.trustedDevices->dispose();
  services_.taskStore->dispose();
  // Preferences are written behind; what is still unwritten goes to the file before the program ends.
  try {
    // Last, so that anything the disposals above wrote to the preferences is included. A failure
    // is only logged, because the services are already disposed by now.
    co_await services_.preferences->flush();
  } catch (const std::exception& error) {
    logError(std::string("Preferences not saved at exit: ") + errorText(error));
  }
}

// The caller must keep all three objects alive until this finishes, as the frame holds only
// references. If the sender's step throws, the receiver's still runs, and so does the completion.
boost::asio::awaitable<void> reconcileNativeEvents(TransferSender& sender, TransferReceiver& receiver,
                                                   BackgroundLanTransfer& background) {
  try {
    co_await sender.reconcileBackgroundTransfers();
  } catch (const std::exception& error) {
    logWarning(std::string("Background upload reconciliation deferred: ") + errorText(error));
  }
  try {
    co_await receiver.reconcileBackgroundTransfers();
  } catch (const std::exception& error) {
    logWarning(std::string("Background download reconciliation deferred: ") + errorText(error));
  }
  // Completion is reported only after both directions have had their turn at the pending events.
  try {
    co_await background.completeBackgroundEvents();
  } catch (const std::exception& error) {
    logWarning(std::string("Background URLSession completion deferred: ") + errorText(error));
  }
}

// The paths must stay valid until this coroutine ends, the clock for as long as the services live,
// since they keep using it.
boost::asio::awaitable<std::unique_ptr<MarrobelApp>> startMarrobel(
    boost::asio::any_io_executor executor, Clock& clock, const AppPaths& paths,
    std::shared_ptr<MethodChannelBus> channels) {
  paths.ensureSupportDirectory();
  AppServices s;
  // Streamed and whole-file SHA-256 go to the host while it answers.
  s.sha256 = std::make_shared<Sha256Service>(MethodChannel(channels, "marrobel/native_sha256"));

  // Preferences, then the task store with its migration and recovery.
  s.preferences = PreferenceStore::open(paths.preferencesFile());
  auto& preferences = *s.preferences;
  s.taskStore = std::make_shared<TaskRepository>(s.preferences, paths.databaseFile(), clock);
  co_await s.taskStore->load();

  // The instance identifier, once made, never changes.
  auto storedId = preferences.getString(kInstanceIdKey);
  // The legacy key counts only if the current one is absent; an empty stored text is present, and
  // so leads to a new identifier below. Writing the result back moves a legacy identifier to the
  // current key.
  if (!storedId) storedId = preferences.getString(kLegacySenderIdKey);
  std::string instanceId = storedId.value_or(std::string());
  if (instanceId.empty()) instanceId = newSenderId(clock.systemNow());
  preferences.setString(kInstanceIdKey, instanceId);

  s.secureStorage = std::make_shared<SecureStorage>(paths.secureStorageDirectory());
  auto identity = DeviceIdentityService::loadOrCreate(preferences, *s.secureStorage, systemClockNow(clock));
  std::string defaultName = DeviceNameService::resolveDefaultName();

  auto storedName = preferences.getString(kDeviceNameKey);
  if (!storedName) storedName = preferences.getString(kLegacySenderNameKey);
  auto storedFlag = preferences.getBool(kDeviceNameCustomKey);
  bool custom = DeviceNameService::isCustomName(storedName, storedFlag);
  // The dereference relies on isCustomName being true only when a name is stored. Otherwise the
  // default resolved at this start replaces the stored name, so a changed default takes effect.
  std::string deviceName = custom ? std::string(trimWhiteSpace(*storedName)) : defaultName;
  preferences.setString(kDefaultDeviceNameKey, defaultName);
  preferences.setString(kDeviceNameKey, deviceName);
  preferences.setBool(kDeviceNameCustomKey, custom);
  preferences.remove(kObsoleteSignalUrlKey);
  // One write for every change so far; a failure ends start-up before the user interface.
  co_await s.preferences->flush();

  s.signaling = std::make_shared<SignalingClient>(executor, clock, deviceName, identity, instanceId);
  s.trustedDevices = std::make_shared<TrustedDeviceRepository>(preferences, systemClockNow(clock));
  s.trustedDevices->load();
  {
    std::weak_ptr<TrustedDeviceRepository> trusted = s.trustedDevices;
    s.authenticatedPeers =
        s.signaling->authenticatedPeers().subscribe([trusted](const ReceiverInstance& peer) {
          auto store = trusted.lock();
          if (!store) return;
          // An exception is stopped here so that it does not reach the signaling client's event
          // delivery.
          try {
            store->markSeenAuthenticated(peer);
          } catch (const std::exception& error) {
            logWarning(std::string("Trusted device not updated from its hello: ") + errorText(error));
          }
        });
  }
  {
    std::weak_ptr<TrustedDeviceRepository> trusted = s.trustedDevices;
    s.signaling->setTrustedSenderCheck(
        [trusted](const std::string& instanceId, const std::string& deviceKey, const std::string& publicKey) {
          auto store = trusted.lock();
          // With the repository gone the answer is false, the same as for a sender without a
          // match.
          return store && store->matchIncoming(instanceId, deviceKey, publicKey).has_value();
        });
  }
  s.hotspot = std::make_shared<HotspotService>(executor, clock, *s.signaling,
                                               MethodChannel(channels, "marrobel/hotspot"));
  s.sourceFiles = std::make_shared<SourceFileService>(MethodChannel(channels, "marrobel/source_documents"));
  s.background = std::make_shared<BackgroundLanTransfer>(executor);
  s.receiveStorage =
      std::make_shared<ReceiveStorageService>(MethodChannel(channels, "marrobel/receive_storage"), *s.sha256);
  auto finishedSources = s.sourceFiles->cleanupFinishedTaskSources(s.taskStore->tasks());
  // Awaited before the sender and receiver exist, so neither can be using the source files during
  // the cleanup. The move is needed because an awaitable cannot be copied.
  co_await std::move(finishedSources);
  s.fingerprints = std::make_shared<FileFingerprintService>(*s.taskStore, *s.sourceFiles, *s.sha256);
  s.signatureResponder = std::make_shared<SignatureResponder>(executor, clock, *s.taskStore, *s.sourceFiles,
                                                              *s.fingerprints, *s.sha256, *s.signaling);
  s.sender = std::make_shared<TransferSender>(executor, clock, *s.taskStore, *s.signaling, *s.sourceFiles,
                                              *s.background, *s.fingerprints, *s.signatureResponder);
  s.diagnostics = std::make_shared<TransferDiagnosticsLog>(paths.diagnosticsLogFile(), clock);
  s.sender->setDiagnosticsLog(s.diagnostics.get());
  s.receiver = std::make_shared<TransferReceiver>(executor, clock, *s.background, *s.fingerprints,
                                                  preferences, *s.taskStore, *s.signaling, *s.sourceFiles,
                                                  *s.receiveStorage, *s.trustedDevices);
  {
    // A shared pointer to the background service inside its own event handler could keep it alive
    // for good, hence weak ones.
    std::weak_ptr<TransferSender> sender = s.sender;
    std::weak_ptr<TransferReceiver> receiver = s.receiver;
    std::weak_ptr<BackgroundLanTransfer> background = s.background;
    s.backgroundEvents =
        s.background->eventsAvailable().subscribe([executor, sender, receiver, background](const auto&) {
          auto a = sender.lock();
          auto b = receiver.lock();
          auto c = background.lock();
          // Runs only while all three still exist; the locked pointers then go into the coroutine,
          // which holds them to its end.
          if (a && b && c) spawnLogged(executor, reconcileHolding(a, b, c), "Background reconciliation");
        });
  }
  s.filePreparation = std::make_shared<FilePreparationService>(*s.taskStore, *s.sourceFiles, clock);
  s.coordinator = std::make_shared<DeferredTransferCoordinator>(
      executor, clock, *s.taskStore, *s.trustedDevices, *s.signaling, *s.sender, *s.receiver,
      MethodChannel(channels, std::string(kDeferredTasksChannel)));
  // Moving the struct moves only the pointers; the services stay where they are, so the references
  // between them remain valid.
  co_return std::make_unique<MarrobelApp>(executor, std::move(s));
}

}  // namespace marrobel::app
