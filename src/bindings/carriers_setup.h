// The wiring of the host's Wi-Fi Direct and Reticulum callbacks into their
// transports; used by the callback setters and after the transports are
// created again under the derived address.
#pragma once

#include <memory>

#include "bindings/protocol_facade.h"

namespace brenvik {
class BleTransport;
class InternetTransport;
class WifiDirectTransport;
}  // namespace brenvik

namespace brenvik::ffi {

// The BLE transport of a protocol object. Its outbound queue has no bound:
// what a send hands it waits until the host pulls it, however long the
// burst. A bound would make the registry refuse a send mid-burst, and the
// deferral that follows would have the outbox fail messages that are in
// fact on their way.
std::shared_ptr<BleTransport> make_ble_transport(const Clock& clock);
// The Wi-Fi Direct transport with the default settings and the internet
// relay transport with the default relay endpoint: the host's configuration
// switches them on but says nothing of these values.
std::shared_ptr<WifiDirectTransport> make_wifi_direct_transport(const Clock& clock);
std::shared_ptr<InternetTransport> make_internet_transport(const Clock& clock);

// Hands the registered transport a notifier that calls the host's callback
// through the host callback queue (so never under `inner`). Takes `inner` itself:
// the caller must not hold it. Nothing happens without such a transport.
void wire_wifi_direct_callback(BrenvikProtocol& self,
                               const std::shared_ptr<WifiDirectTransportCallbackProxy>& cb);
void wire_reticulum_callback(BrenvikProtocol& self,
                             const std::shared_ptr<ReticulumTransportCallbackProxy>& cb);

// Installs both stored callbacks again (after the transports were replaced).
void reinstall_carrier_callbacks(BrenvikProtocol& self);

}  // namespace brenvik::ffi
