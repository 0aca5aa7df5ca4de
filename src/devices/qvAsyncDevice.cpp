/*
 * Puts a QVBase facade over a shared device implementation. The constructors choose that
 * implementation: a ready-made one, the server pseudo-device QVAsyncDeviceImplSrv, or an
 * instrument qvAsyncDeviceImpl named "Device". Every operation fetches it through
 * deviceImplementation and forwards the call with its arguments unchanged, on the caller's thread.
 * The shared pointer returned for each call keeps the implementation alive until that call
 * returns, even if the facade lets go of it meanwhile.
 */
#include "devices/qvAsyncDevice.h"

#include "devices/QVAsyncDeviceImplSrv.h"
#include "devices/qvAsyncDeviceImpl.h"

namespace talvo {

qvAsyncDevice::qvAsyncDevice(std::shared_ptr<impl::QVAsyncDeviceImplBase> implementation)
    : QVBase(std::move(implementation)) {}

// The discovery factory is moved into the server implementation, while relay, options and request
// queue pass on as raw pointers and are not owned by this facade.
qvAsyncDevice::qvAsyncDevice(ThreadExceptionRelay* relay, const ServerOptions* options,
                             ConnectRequestQueue* requestQueue,
                             std::shared_ptr<DeviceDiscoveryFactory> discovery)
    : QVBase(std::make_shared<impl::QVAsyncDeviceImplSrv>(relay, options, requestQueue,
                                                          std::move(discovery))) {}

qvAsyncDevice::qvAsyncDevice(ThreadExceptionRelay* relay, const ServerOptions& options,
                             std::shared_ptr<DeviceID> id)
    : QVBase(std::make_shared<impl::qvAsyncDeviceImpl>("Device", relay, options, std::move(id))) {}

std::shared_ptr<impl::QVAsyncDeviceImplBase> qvAsyncDevice::deviceImplementation() const {
    // static_pointer_cast does no runtime check; it relies on each constructor handing QVBase an
    // implementation of this base type.
    return std::static_pointer_cast<impl::QVAsyncDeviceImplBase>(implementation());
}

std::string qvAsyncDevice::listNodes(const std::string& path, uint32_t flags) const {
    return deviceImplementation()->listNodes(path, flags);
}

std::string qvAsyncDevice::getKey() const {
    return deviceImplementation()->getKey();
}

bool qvAsyncDevice::isConnected() const {
    return deviceImplementation()->isConnected();
}

std::shared_ptr<SessionDataImpl> qvAsyncDevice::createSession() const {
    return deviceImplementation()->createSession();
}

void qvAsyncDevice::subscribe(const std::string& path, SessionDataImpl& session) const {
    deviceImplementation()->subscribe(path, session);
}

void qvAsyncDevice::unsubscribe(const std::string& path, SessionDataImpl& session) const {
    deviceImplementation()->unsubscribe(path, session);
}

void qvAsyncDevice::getAsync(const std::string& path, SessionDataImpl& session,
                             uint32_t tag) const {
    deviceImplementation()->getAsync(path, session, tag);
}

std::string qvAsyncDevice::setString(const std::string& path, const std::string& value, bool sync,
                                     SessionDataImpl& session) const {
    // setString and setDouble both reach overloads named set; the argument type picks the
    // overload, and its return value comes back unchanged.
    return deviceImplementation()->set(path, value, sync, session);
}

double qvAsyncDevice::setDouble(const std::string& path, double value, bool sync,
                                SessionDataImpl& session) const {
    return deviceImplementation()->set(path, value, sync, session);
}

void qvAsyncDevice::vectorWrite(const std::string& path, uint64_t totalElements,
                                uint64_t blockOffset, uint32_t blockElements,
                                uint8_t vectorElementType, const uint8_t* data) const {
    // The data pointer is passed on as it is; this facade neither copies the block nor checks its
    // size against the element counts.
    deviceImplementation()->vectorWrite(path, totalElements, blockOffset, blockElements,
                                        vectorElementType, data);
}

void qvAsyncDevice::sync(SessionDataImpl& session) const {
    deviceImplementation()->sync(session);
}

std::shared_ptr<NodeBase> qvAsyncDevice::get(const std::string& path,
                                             SessionDataImpl& session) const {
    return deviceImplementation()->get(path, session);
}

std::shared_ptr<NodeBase> qvAsyncDevice::getVirtualNode(const std::string& path) const {
    return deviceImplementation()->getVirtualNode(path);
}

}  // namespace talvo
