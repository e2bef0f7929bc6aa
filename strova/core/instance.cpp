/*
 * Turns HAL backends into providers, providers into HAL instances, and their adapters into hub
 * records that an Instance refers to by identifier. Providers live in one process-wide map with
 * its own lock, while an Instance's lists are guarded by that instance's lock. Each adapter
 * request resolves the identifiers through the hub again, so adapters unregistered meanwhile drop
 * out of the choice. GL instances are set aside at creation and listed when the first surface
 * arrives, which can also retire the mock adapter.
 */
#include "strova/core/instance.h"

#include <map>
#include <mutex>

#include "strova/core/hub.h"

namespace strova::core {
namespace {

// Presents a HAL backend as a provider. RegisterHALBackends builds it only around a backend that
// exists, hence the constant IsAvailable.
class halBackendProvider : public BackendProvider {
 public:
  explicit halBackendProvider(std::shared_ptr<hal::Backend> b) : backend_(std::move(b)) {}
  base::Result<std::shared_ptr<hal::Instance>> CreateInstance(
      const hal::InstanceDescriptor* desc) override {
    return backend_->CreateInstance(desc);
  }
  bool IsAvailable() const override { return true; }
  proxel::Backend Variant() const override { return backend_->Variant(); }

 private:
  std::shared_ptr<hal::Backend> backend_;
};

struct Providers {
  std::shared_mutex mu;
  std::map<proxel::Backend, std::shared_ptr<BackendProvider>> providers;
};

Providers& TheProviders() {
  static Providers* p = new Providers;  // never destroyed: used by releases after main
  return *p;
}

constexpr proxel::Backend providerPriority[] = {
    proxel::Backend::Vulkan, proxel::Backend::Metal, proxel::Backend::DX12,
    proxel::Backend::GL, proxel::Backend::Empty};

// Tests the bits for one variant; Empty passes with any mask, even 0. Mask 6 admits Vulkan (2) and
// Metal (4). The default set 46 is 2 + 4 + 8 + 32, so a mask of 16 alone refuses a variant without
// its own case.
bool MaskAdmits(proxel::Backends mask, proxel::Backend v) {
  const auto bits = base::ToUnderlying(mask);
  switch (v) {
    case proxel::Backend::Empty: return true;
    case proxel::Backend::Vulkan: return bits & 2;
    case proxel::Backend::Metal: return bits & 4;
    case proxel::Backend::DX12: return bits & 8;
    case proxel::Backend::GL: return bits & 16;
    default: return bits & 46;
  }
}

bool IsCPU(const Adapter& a) { return a.Info.DeviceType == proxel::DeviceType::CPU; }

// The one backend a mask asks for: exactly one backend bit, without bit 0 (the software
// backend). Any other mask is an automatic choice.
std::optional<proxel::Backend> OnlyBackend(proxel::Backends mask) {
  using B = proxel::Backend;
  const auto bits = base::ToUnderlying(mask);
  // The whole value is compared, not single bits: 2 yields Vulkan, but 3 and 6 yield nullopt.
  switch (bits) {
    case 2: return B::Vulkan;
    case 4: return B::Metal;
    case 8: return B::DX12;
    case 16: return B::GL;
    case 32: return B::BrowserWebGPU;
    default: return std::nullopt;
  }
}

using Listed = std::vector<std::pair<ID<adapterMarker>, Adapter>>;

// The adapter `options` picks from `live` (in order): without options the first that is
// not a CPU, else the first; forced fallback the first CPU; else the first matching the
// power preference, then the first CPU.
base::Result<ID<adapterMarker>> Pick(const Listed& live, const proxel::RequestAdapterOptions* options) {
  if (live.empty()) return base::NewError("no adapters available");
  if (!options) {
    for (const auto& [id, a] : live) {
      if (!IsCPU(a)) return id;
    }
    return live.front().first;
  }
  if (options->ForceFallbackAdapter) {
    for (const auto& [id, a] : live) {
      if (IsCPU(a)) return id;
    }
    return base::NewError("no software/fallback adapter available");
  }
  // CPU adapters are only remembered, so a matching GPU later in the list still wins. Given a
  // discrete GPU, then a CPU, and LowPower, the GPU does not match and the CPU is returned.
  std::optional<ID<adapterMarker>> first_cpu;
  for (const auto& [id, a] : live) {
    if (IsCPU(a)) {
      if (!first_cpu) first_cpu = id;
      continue;
    }
    switch (options->PowerPreference) {
      case proxel::PowerPreference::LowPower:
        if (a.Info.DeviceType == proxel::DeviceType::IntegratedGPU) return id;
        break;
      case proxel::PowerPreference::HighPerformance:
        if (a.Info.DeviceType == proxel::DeviceType::DiscreteGPU) return id;
        break;
      default:
        return id;
    }
  }
  if (first_cpu) return *first_cpu;
  return base::NewError("no adapter matches the requested options");
}

}  // namespace

void RegisterBackendProvider(std::shared_ptr<BackendProvider> provider) {
  if (!provider) return;
  // Read before the lock is taken and before provider is moved from.
  const proxel::Backend v = provider->Variant();
  Providers& p = TheProviders();
  std::unique_lock lock(p.mu);
  p.providers[v] = std::move(provider);
}

namespace detail {
void ClearBackendProvidersForTesting() {
  Providers& p = TheProviders();
  std::unique_lock lock(p.mu);
  p.providers.clear();
}
}  // namespace detail

// Runs again for each new instance and replaces entries by variant. It removes none, so providers
// registered separately under other variants stay.
void RegisterHALBackends() {
  for (proxel::Backend v : hal::AvailableBackends()) {
    if (std::shared_ptr<hal::Backend> b = hal::GetBackend(v)) {
      RegisterBackendProvider(std::make_shared<halBackendProvider>(std::move(b)));
    }
  }
}

// Returns shared copies, so callers can use the providers after the lock is released, even if one
// is replaced in the map meanwhile. Unavailable ones are left out.
std::vector<std::shared_ptr<BackendProvider>> GetOrderedBackendProviders() {
  Providers& p = TheProviders();
  std::shared_lock lock(p.mu);
  std::vector<std::shared_ptr<BackendProvider>> out;
  for (proxel::Backend v : providerPriority) {
    auto it = p.providers.find(v);
    if (it != p.providers.end() && it->second->IsAvailable()) out.push_back(it->second);
  }
  for (const auto& [v, provider] : p.providers) {
    if (std::find(std::begin(providerPriority), std::end(providerPriority), v) !=
        std::end(providerPriority)) {
      continue;
    }
    if (provider->IsAvailable()) out.push_back(provider);
  }
  return out;
}

std::vector<std::shared_ptr<BackendProvider>> FilterBackendsByMask(proxel::Backends mask) {
  std::vector<std::shared_ptr<BackendProvider>> out;
  for (auto& provider : GetOrderedBackendProviders()) {
    if (MaskAdmits(mask, provider->Variant())) out.push_back(std::move(provider));
  }
  return out;
}

proxel::InstanceDescriptor DefaultInstanceDescriptor() {
  return proxel::InstanceDescriptor{proxel::Backends::Primary, proxel::InstanceFlags::None,
                                    proxel::Dx12ShaderCompiler::Dxc, proxel::GLBackend::GL};
}

// Leaves halAdapter unset, which is how EnumerateDeferredGL and Destroy tell the mock from a real
// adapter. Reporting DiscreteGPU lets Pick choose it without options or for HighPerformance.
Adapter MockAdapter() {
  Adapter a;
  a.Info = proxel::AdapterInfo{"Mock Adapter", "MockVendor",  0x1234,
                               0x5678,         proxel::DeviceType::DiscreteGPU,
                               "1.0.0",        "Mock Driver (no real GPU)",
                               proxel::Backend::Vulkan};
  a.Limits = proxel::DefaultLimits();
  a.Backend = proxel::Backend::Vulkan;
  return a;
}

std::shared_ptr<Instance> NewInstance(const proxel::InstanceDescriptor* desc) {
  const proxel::InstanceDescriptor d = desc ? *desc : DefaultInstanceDescriptor();
  auto inst = std::make_shared<Instance>();
  inst->backends_ = d.Backends;
  inst->flags_ = d.Flags;
  // No lock is needed while inst is still local. Enumerate also returns false when GL is all it
  // could make, so such an instance holds the mock until a surface arrives.
  if (!inst->Enumerate()) {
    inst->use_mock_ = true;
    inst->adapters_.push_back(GetGlobal().Hub().RegisterAdapter(MockAdapter()));
  }
  trackResource(reinterpret_cast<uintptr_t>(inst.get()), "Instance");
  return inst;
}

// Appends to adapters_ without locking: the caller holds mu_ exclusively or, as during creation,
// is the only user.
void Instance::RegisterAdapters(const std::vector<hal::ExposedAdapter>& exposed) {
  Hub& hub = GetGlobal().Hub();
  for (const hal::ExposedAdapter& e : exposed) {
    Adapter a;
    a.Info = e.Info;
    a.Features = e.Features;
    a.Limits = e.Capabilities.Limits;
    a.Backend = e.Info.Backend;
    a.halAdapter = e.Adapter;
    a.halCapabilities = std::make_shared<const hal::Capabilities>(e.Capabilities);
    adapters_.push_back(hub.RegisterAdapter(std::move(a)));
  }
}

bool Instance::Enumerate() {
  RegisterHALBackends();
  const hal::InstanceDescriptor desc{backends_, flags_, proxel::Dx12ShaderCompiler{},
                                     proxel::GLBackend{}};
  bool found = false;
  for (const auto& provider : FilterBackendsByMask(backends_)) {
    const proxel::Backend v = provider->Variant();
    if (v == proxel::Backend::Empty) {
      // A software backend that describes its adapter as Other cannot render.
      base::Result<std::shared_ptr<hal::Instance>> probe = provider->CreateInstance(&desc);
      // The probe is a separate instance, destroyed after listing; the one to keep is made below.
      // No reason is stored for Empty, since OnlyBackend never yields it and nothing would look
      // the reason up.
      if (!probe || !*probe) continue;
      std::vector<hal::ExposedAdapter> listed = (*probe)->EnumerateAdapters(nullptr);
      (*probe)->Destroy();
      if (!listed.empty() && listed.front().Info.DeviceType == proxel::DeviceType::Other) {
        continue;
      }
    }
    base::Result<std::shared_ptr<hal::Instance>> made = provider->CreateInstance(&desc);
    if (!made || !*made) {
      // Separates a returned error from a success holding a null instance. RequestAdapter shows
      // this text when the mask names just this backend.
      unavailable_[v] = made ? std::string("it made no instance") : made.error().Message();
      continue;
    }
    // Stored before the GL branch, so that Destroy also reaches instances whose adapters wait for
    // a surface.
    hal_instances_.push_back(*made);
    if (v == proxel::Backend::GL) {
      deferred_gles_.push_back(*made);
      continue;
    }
    const size_t before = adapters_.size();
    RegisterAdapters((*made)->EnumerateAdapters(nullptr));
    if (adapters_.size() == before) unavailable_[v] = "it lists no adapter";
    found = found || adapters_.size() > before;
  }
  return found;
}

base::Result<ID<adapterMarker>> Instance::RequestAdapter(
    const proxel::RequestAdapterOptions* options) {
  std::shared_lock lock(mu_);
  if (adapters_.empty()) return base::NewError("no adapters available");
  Hub& hub = GetGlobal().Hub();

  // The adapters that still resolve, in order.
  Listed live;
  for (ID<adapterMarker> id : adapters_) {
    if (base::Result<Adapter> a = hub.GetAdapter(id)) live.emplace_back(id, std::move(*a));
  }
  // The mock claims Vulkan, so the backend filter below would erase it under, say, a GL-only mask.
  if (use_mock_) return Pick(live, options);

  // Asked for one backend: that backend's adapter, or why there is none.
  if (const std::optional<proxel::Backend> only = OnlyBackend(backends_)) {
    std::erase_if(live, [&](const auto& entry) { return entry.second.Backend != *only; });
    if (!live.empty()) {
      // A power preference chooses among the backend's adapters; it never empties the choice.
      base::Result<ID<adapterMarker>> picked = Pick(live, options);
      // With a Vulkan-only mask, one discrete GPU and LowPower, Pick fails and that GPU is
      // returned anyway. Forced fallback keeps the error, because it asks for a CPU adapter and
      // nothing else will do.
      if (!picked && !(options && options->ForceFallbackAdapter)) return live.front().first;
      return picked;
    }
    // Waiting GL gets its own hint, because Enumerate stores no reason for a deferred instance.
    if (*only == proxel::Backend::GL && !gles_enumerated_ && !deferred_gles_.empty()) {
      return base::NewError(
          "no GL adapter: the GL backend offers its adapter once a surface holds its context "
          "(create a surface and pass it as the compatible surface)");
    }
    if (auto it = unavailable_.find(*only); it != unavailable_.end()) {
      return base::Errorf("no {} adapter: {}", proxel::ToString(*only), it->second);
    }
    return base::Errorf("no {} adapter: the backend is not in this build", proxel::ToString(*only));
  }

  // An automatic choice: any admitted backend, and it says when it ends on one the mask
  // did not name (the software backend, which every instance keeps).
  base::Result<ID<adapterMarker>> picked = Pick(live, options);
  if (!picked) return picked;
  // Bits outside Backends::All are dropped; if nothing is left, no backend was named and no
  // warning is logged.
  const auto named = base::ToUnderlying(backends_) & base::ToUnderlying(proxel::Backends::All);
  for (const auto& [id, a] : live) {
    if (id != *picked || a.Backend != proxel::Backend::Empty || named == 0) continue;
    hal::Logger()->Warn("no adapter of the requested backends, falling back to the software adapter",
                        {{"backends", static_cast<int>(named)}, {"name", a.Info.Name}});
  }
  return picked;
}

// The flag is set before listing and stays set even when nothing is listed, so a second surface
// has no effect. New adapters go to the end of adapters_, behind those found at creation.
void Instance::EnumerateDeferredGL(const std::shared_ptr<hal::Surface>& surface) {
  std::unique_lock lock(mu_);
  if (gles_enumerated_ || deferred_gles_.empty()) return;
  gles_enumerated_ = true;
  for (const auto& gl : deferred_gles_) RegisterAdapters(gl->EnumerateAdapters(surface));
  deferred_gles_.clear();
  if (!use_mock_) return;

  Hub& hub = GetGlobal().Hub();
  bool any_real = false;
  for (ID<adapterMarker> id : adapters_) {
    base::Result<Adapter> a = hub.GetAdapter(id);
    if (a && a->halAdapter) any_real = true;
  }
  if (!any_real) return;
  use_mock_ = false;
  // From {mock, GL} this keeps {GL}. Unregistering the mock makes identifiers already handed out
  // for it fail on lookup.
  std::vector<ID<adapterMarker>> kept;
  for (ID<adapterMarker> id : adapters_) {
    base::Result<Adapter> a = hub.GetAdapter(id);
    if (!a) continue;
    if (a->halAdapter) {
      kept.push_back(id);
    } else {
      (void)hub.UnregisterAdapter(id);
    }
  }
  adapters_ = std::move(kept);
}

base::Result<ID<adapterMarker>> Instance::RequestAdapterWithSurface(
    const proxel::RequestAdapterOptions* options, const std::shared_ptr<hal::Surface>& surface) {
  // The exclusive lock is released before RequestAdapter takes the shared one; std::shared_mutex
  // is not recursive, so nesting them could deadlock.
  if (surface) EnumerateDeferredGL(surface);
  return RequestAdapter(options);
}

std::shared_ptr<hal::Instance> Instance::HALInstance() const {
  std::shared_lock lock(mu_);
  return hal_instances_.empty() ? nullptr : hal_instances_.front();
}

void Instance::Destroy() {
  std::unique_lock lock(mu_);
  untrackResource(reinterpret_cast<uintptr_t>(this));
  Hub& hub = GetGlobal().Hub();
  // Adapters go before the instances that made them. Unregistering makes old identifiers fail, and
  // clearing the lists leaves a second call nothing to destroy; RequestAdapter then reports that
  // there are no adapters.
  for (ID<adapterMarker> id : adapters_) {
    base::Result<Adapter> a = hub.GetAdapter(id);
    if (!a) continue;
    if (a->halAdapter) a->halAdapter->Destroy();
    (void)hub.UnregisterAdapter(id);
  }
  adapters_.clear();
  for (const auto& hi : hal_instances_) hi->Destroy();
  hal_instances_.clear();
  // These point to instances already destroyed through hal_instances_, so the references are just
  // dropped.
  deferred_gles_.clear();
}

// Does not call Destroy; the owner does that first for the adapters to leave the hub.
Instance::~Instance() = default;

std::vector<ID<adapterMarker>> Instance::Adapters() const {
  std::shared_lock lock(mu_);
  return adapters_;
}

bool Instance::UsesMock() const {
  std::shared_lock lock(mu_);
  return use_mock_;
}

// Reads a copy of the hub record, so no instance is needed. A zero or stale identifier gives an
// error that includes the lookup's cause; the next two getters work alike.
base::Result<proxel::AdapterInfo> GetAdapterInfo(ID<adapterMarker> id) {
  base::Result<Adapter> a = GetGlobal().Hub().GetAdapter(id);
  if (!a) return base::Errorf("failed to get adapter info: {}", a.error());
  return a->Info;
}

base::Result<proxel::Features> GetAdapterFeatures(ID<adapterMarker> id) {
  base::Result<Adapter> a = GetGlobal().Hub().GetAdapter(id);
  if (!a) return base::Errorf("failed to get adapter features: {}", a.error());
  return a->Features;
}

base::Result<proxel::Limits> GetAdapterLimits(ID<adapterMarker> id) {
  base::Result<Adapter> a = GetGlobal().Hub().GetAdapter(id);
  if (!a) return base::Errorf("failed to get adapter limits: {}", a.error());
  return a->Limits;
}

}  // namespace strova::core
