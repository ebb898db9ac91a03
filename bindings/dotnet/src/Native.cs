// The C interface (nimbrel.h) as P/Invoke sees it: every struct, callback type and entry point,
// in this one file.
using System;
using System.Runtime.InteropServices;

namespace Nimbrel.Interop
{
    /// <summary>Marks a static method that native code calls through a function pointer, so that
    /// ahead-of-time compilers (Unity's IL2CPP, Mono's full AOT) generate its entry point. They
    /// look for the attribute by this name only; any namespace will do.</summary>
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class MonoPInvokeCallbackAttribute : Attribute
    {
        public MonoPInvokeCallbackAttribute(Type delegateType) { DelegateType = delegateType; }
        public Type DelegateType { get; private set; }
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeKeyValue
    {
        public IntPtr Key;
        public UIntPtr KeyLength;
        public IntPtr Value;
        public UIntPtr ValueLength;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeDeepLink
    {
        public IntPtr Path;
        public UIntPtr PathLength;
        public IntPtr ShortCode;
        public UIntPtr ShortCodeLength;
        public IntPtr Params; // NativeKeyValue[ParamCount]
        public UIntPtr ParamCount;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeError
    {
        public int Code;
        public IntPtr Domain;
        public UIntPtr DomainLength;
        public int DomainValue;
        public IntPtr Message;
        public UIntPtr MessageLength;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeHost
    {
        // The members this declaration has, so that the library reads no more (its own later
        // members keep their defaults).
        public UIntPtr StructSize;
        public IntPtr Dispatch; // set by nimbrel_dotnet_describe_host
        public IntPtr DispatchUserData;
        public IntPtr StorePath;
        public UIntPtr StorePathLength;
        public double ScreenWidth;
        public double ScreenHeight;
        public IntPtr LogHandler; // set by nimbrel_dotnet_describe_host
        public IntPtr LogUserData;
        public int MinimumLogLevel;
        public IntPtr OsName;
        public UIntPtr OsNameLength;
        public IntPtr OsVersion;
        public UIntPtr OsVersionLength;
        public IntPtr Model;
        public UIntPtr ModelLength;
        public IntPtr ServiceBaseUrl;
        public UIntPtr ServiceBaseUrlLength;
        public int SingleInstance;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeUrlSchemeRegistration
    {
        public UIntPtr StructSize;
        public IntPtr Scheme;
        public UIntPtr SchemeLength;
        public IntPtr ApplicationName;
        public UIntPtr ApplicationNameLength;
        public IntPtr Command; // NUL-terminated strings, CommandCount of them
        public UIntPtr CommandCount;
        public IntPtr DesktopEntryId;
        public UIntPtr DesktopEntryIdLength;
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void DeepLinkFn(IntPtr userData, IntPtr link);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void CreateLinkFn(IntPtr userData, IntPtr shortUrl, UIntPtr shortUrlLength,
                                        IntPtr error);

    internal static class NativeMethods
    {
        // libnimbrel.so on Linux, libnimbrel.dll on Windows: found beside the application (where
        // the NuGet package's targets copy it), in Unity's plugin folder, or by the loader's
        // search (LD_LIBRARY_PATH, the cache). Not "nimbrel": on Windows nimbrel.dll would be
        // this assembly's Nimbrel.dll, file names there being blind to case.
        private const string Library = "libnimbrel";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_step_run(IntPtr step);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_configure(byte[] apiKey, UIntPtr apiKeyLength);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_on_deep_link(DeepLinkFn callback, IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_on_deferred_deep_link(DeepLinkFn callback,
                                                                  IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nimbrel_handle_url(byte[] url, UIntPtr urlLength);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nimbrel_handle_universal_link(byte[] activityType,
                                                                 UIntPtr activityTypeLength,
                                                                 byte[] webpageUrl,
                                                                 UIntPtr webpageUrlLength);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_track(byte[] name, UIntPtr nameLength, IntPtr data,
                                                  UIntPtr dataCount);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_application_did_enter_background();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nimbrel_flush(long timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nimbrel_shutdown(long timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_set_tracking_enabled(int enabled);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_create_link(byte[] path, UIntPtr pathLength,
                                                        IntPtr data, UIntPtr dataCount,
                                                        byte[] campaign, UIntPtr campaignLength,
                                                        CreateLinkFn completion,
                                                        IntPtr userData);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr nimbrel_version();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nimbrel_forward_to_running_instance(byte[] url,
                                                                       UIntPtr urlLength);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nimbrel_register_url_scheme(
            ref NativeUrlSchemeRegistration registration);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int nimbrel_unregister_url_scheme(
            ref NativeUrlSchemeRegistration registration);

        // The binding's native half (native/nimbrel_dotnet.c): libnimbrel_dotnet.so on Linux,
        // nimbrel_dotnet.dll on Windows.
        private const string Queue = "nimbrel_dotnet";

        [DllImport(Queue, CallingConvention = CallingConvention.Cdecl,
                   EntryPoint = "nimbrel_dotnet_describe_host")]
        private static extern int DescribeHostNative(ref NativeHost host, int withLogHandler);

        private static bool loaded;

        // The binding's first call into native code: both libraries loaded first, so that a
        // missing one is named. The runtime would name the binding's half alone, which is what
        // fails to load when the library it needs is missing.
        internal static int nimbrel_dotnet_describe_host(ref NativeHost host, int withLogHandler)
        {
            if (!loaded)
            {
                try { nimbrel_version(); }
                catch (DllNotFoundException e) { throw Missing("libnimbrel", e); }
                try { nimbrel_dotnet_release(IntPtr.Zero); } // free(NULL): loads, does nothing
                catch (DllNotFoundException e) { throw Missing("nimbrel_dotnet", e); }
                loaded = true;
            }
            return DescribeHostNative(ref host, withLogHandler);
        }

        private static DllNotFoundException Missing(string name, Exception cause)
        {
            var windows = System.IO.Path.DirectorySeparatorChar == '\\';
            var file = windows ? name + ".dll"
                               : (name.StartsWith("lib", StringComparison.Ordinal) ? "" : "lib") +
                                     name + ".so";
            return new DllNotFoundException(
                file + " could not be loaded. It belongs beside the application, in " +
                    AppDomain.CurrentDomain.BaseDirectory + " (the Nimbrel package's build " +
                    "targets copy it there from runtimes/" + (windows ? "win-x64" : "linux-x64") +
                    "/native), or on the loader's search path.",
                cause);
        }

        [DllImport(Queue, CallingConvention = CallingConvention.Cdecl)]
        internal static extern IntPtr nimbrel_dotnet_next(long timeoutMs, out IntPtr step,
                                                          out int level, out IntPtr line,
                                                          out UIntPtr length);

        [DllImport(Queue, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_dotnet_release(IntPtr item);

        [DllImport(Queue, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void nimbrel_dotnet_close();
    }
}
