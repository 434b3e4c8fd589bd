// The fixed identifiers of the browser-hosted control: its class, its
// interfaces, its type library, and the two outside identifiers that
// unregistration touches. The registration script, the type library, the
// class table and the gateway's pages share them.
#pragma once

#include "com/guid.h"

// The same class the access host updates as the control (q9::kKelphostControlClsid).
inline constexpr CLSID CLSID_ZRKelphost = q9com::MakeGuid("309D6B79-965E-4A32-9AE4-45508201E2BD");
inline constexpr IID IID_IZRKelphost = q9com::MakeGuid("8C2A9F10-6B3E-4D57-A1C8-0F4E9B2D7A63");
inline constexpr IID DIID__IZRKelphostEvents = q9com::MakeGuid("B7D14E29-3A8C-4F60-9E25-71C3A0B8D4F1");
inline constexpr GUID LIBID_KELPHOSTLib = q9com::MakeGuid("4A9E2C71-D83B-4F15-B6A0-9C2E5D7F1B38");

// The maker's product identifier (the elevation mutex's name too), whose
// pre-approved entry a machine unregistration removes.
inline constexpr GUID kMakerProductId = q9com::MakeGuid("D2F0A7B4-61C9-4E3A-8B5D-A4C17E903F26");
// The dialer library's control, removed with the classes sharing its type
// library when the machine registration goes.
inline constexpr CLSID CLSID_DialerControl = q9com::MakeGuid("9F3D2B61-7C4A-4E08-B1D5-E62A80C4F7B9");

// The component categories of a control safe for scripting and initialising.
inline constexpr GUID CATID_KelphostSafeForScripting = q9com::MakeGuid("7DD95801-9882-11CF-9FA9-00AA006C42C4");
inline constexpr GUID CATID_KelphostSafeForInitializing = q9com::MakeGuid("7DD95802-9882-11CF-9FA9-00AA006C42C4");
