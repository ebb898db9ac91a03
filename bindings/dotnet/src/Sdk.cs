// libnimbrel for .NET (Mono, Unity, desktop C#): the C interface behind an idiomatic facade.
using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using Nimbrel.Interop;

namespace Nimbrel
{
    /// <summary>What flush and shutdown achieved before they returned.</summary>
    public enum FlushResult
    {
        Delivered = 1,     // every event recorded before the call reached the service
        Stored = 2,        // not all were delivered in time, but all are stored
        TimedOut = 3,      // the deadline ended before all of them were even stored
        NotConfigured = 4, // not configured yet, or already shut down
    }

    public enum LogLevel
    {
        Info = 1,
        Error = 2,
    }

    /// <summary>Why a link creation failed.</summary>
    public enum CreateLinkError
    {
        NotConfigured = 1,
        InvalidResponse = 2,
        InvalidUrl = 3,
        Server = 4,
        Transport = 5,
        Json = 6,
        Internal = 7,
    }

    /// <summary>A failed CreateLinkAsync: the library's code, the C++ error's domain and value,
    /// and the text to show (Message).</summary>
    public sealed class NimbrelException : Exception
    {
        public NimbrelException(CreateLinkError code, string domain, int domainValue,
                                string message) : base(message)
        {
            Code = code;
            Domain = domain;
            DomainValue = domainValue;
        }

        public CreateLinkError Code { get; private set; }
        public string Domain { get; private set; }
        public int DomainValue { get; private set; }
    }

    /// <summary>Where a resolved link, or a first launch's deferred match, points.</summary>
    public sealed class DeepLinkEventArgs : EventArgs
    {
        public DeepLinkEventArgs(string path, IDictionary<string, string> parameters,
                                 string shortCode)
        {
            Path = path;
            Parameters = new ReadOnlyDictionary<string, string>(parameters);
            ShortCode = shortCode;
        }

        public string Path { get; private set; }
        /// <summary>The link's parameters, values as text.</summary>
        public IReadOnlyDictionary<string, string> Parameters { get; private set; }
        /// <summary>A resolved link's short code; a deferred match's click identifier.</summary>
        public string ShortCode { get; private set; }
    }

    /// <summary>What the host provides; every member is optional.</summary>
    public sealed class HostDescription
    {
        /// <summary>Where the library's steps (events, completions) run: the host's main
        /// thread. Null: Sdk.MainThread, a queue the host runs with Sdk.RunPending() (once
        /// per frame in Unity's Update, say).</summary>
        public SynchronizationContext MainThreadContext { get; set; }
        /// <summary>The store file. Null: $XDG_DATA_HOME/&lt;application&gt;/nimbrel.sqlite,
        /// named after the entry assembly (not the runtime's process).</summary>
        public string StorePath { get; set; }
        public double ScreenWidth { get; set; }
        public double ScreenHeight { get; set; }
        /// <summary>Receives each library line instead of standard output, on whatever thread
        /// wrote it.</summary>
        public Action<LogLevel, string> LogHandler { get; set; }
        public LogLevel MinimumLogLevel { get; set; }
        public string OsName { get; set; }
        public string OsVersion { get; set; }
        public string Model { get; set; }
        /// <summary>Development and tests only: another service origin (the emulator).</summary>
        public string ServiceBaseUrl { get; set; }
        /// <summary>Desktop apps: Configure makes this process the app's running instance for
        /// its store, which takes the links later launches hand over with
        /// Sdk.ForwardToRunningInstance.</summary>
        public bool SingleInstance { get; set; }
    }

    /// <summary>What Sdk.RegisterUrlScheme registers: the app as the user's handler of
    /// `Scheme` links.</summary>
    public sealed class UrlSchemeRegistration
    {
        /// <summary>"myapp": a letter, then letters, digits, "+", "-", ".".</summary>
        public string Scheme { get; set; }
        /// <summary>The app's name as the desktop shows it.</summary>
        public string ApplicationName { get; set; }
        /// <summary>The program and its arguments; the link is appended as the last
        /// one.</summary>
        public IList<string> Command { get; set; }
        /// <summary>Linux: the desktop entry's file name without ".desktop"; null:
        /// "&lt;scheme&gt;-url-handler".</summary>
        public string DesktopEntryId { get; set; }
    }

    /// <summary>Why the library refused a registration.</summary>
    public enum RegistrationError
    {
        InvalidScheme = 1,
        InvalidApplicationName = 2,
        InvalidCommand = 3,
        InvalidDesktopEntryId = 4,
        UnsupportedPlatform = 5,
    }

    /// <summary>A registration the library refused: Error says what, Message in the library's
    /// words. (A file that could not be written is an IOException instead.)</summary>
    public sealed class UrlSchemeRegistrationException : Exception
    {
        public UrlSchemeRegistrationException(RegistrationError error, string message)
            : base(message)
        {
            Error = error;
        }

        public RegistrationError Error { get; private set; }
    }

    /// <summary>A Unity-style main-thread queue: Post from any thread, RunPending on the main
    /// thread.</summary>
    public sealed class MainThreadQueue : SynchronizationContext
    {
        private readonly Queue<KeyValuePair<SendOrPostCallback, object>> queue =
            new Queue<KeyValuePair<SendOrPostCallback, object>>();

        public override void Post(SendOrPostCallback callback, object state)
        {
            lock (queue)
            {
                queue.Enqueue(new KeyValuePair<SendOrPostCallback, object>(callback, state));
                Monitor.PulseAll(queue);
            }
        }

        public override void Send(SendOrPostCallback callback, object state)
        {
            throw new NotSupportedException("the main-thread queue only posts");
        }

        /// <summary>Runs what is queued, on the calling thread; when nothing is, waits up to
        /// `timeout` for something. Returns how many ran.</summary>
        public int RunPending(TimeSpan timeout)
        {
            var due = DateTime.UtcNow + timeout;
            KeyValuePair<SendOrPostCallback, object>[] items;
            lock (queue)
            {
                while (queue.Count == 0)
                {
                    var left = due - DateTime.UtcNow;
                    if (left <= TimeSpan.Zero) return 0;
                    Monitor.Wait(queue, left);
                }
                items = queue.ToArray();
                queue.Clear();
            }
            var previous = SynchronizationContext.Current;
            SynchronizationContext.SetSynchronizationContext(this);
            try
            {
                foreach (var item in items) item.Key(item.Value);
            }
            finally
            {
                SynchronizationContext.SetSynchronizationContext(previous);
            }
            return items.Length;
        }
    }

    /// <summary>The library. Every member may be called from any thread; events and
    /// completions come on the host's main thread (HostDescription.MainThreadContext).</summary>
    public static class Sdk
    {
        // Every delegate the library holds a pointer to lives in a static field: a collected
        // one would be a crash on the library's next call. (Steps and lines come through the
        // native queue instead: see native/nimbrel_dotnet.c.)
        private static readonly DeepLinkFn DeepLinkCallback = OnDeepLinkNative;
        private static readonly DeepLinkFn DeferredCallback = OnDeferredNative;
        private static readonly CreateLinkFn CreatedCallback = OnCreated;
        private static readonly SendOrPostCallback RunStep = RunStepOnMain;

        private static readonly object Gate = new object();
        private static readonly Dictionary<long, TaskCompletionSource<string>> Pending =
            new Dictionary<long, TaskCompletionSource<string>>();
        private static readonly MainThreadQueue DefaultQueue = new MainThreadQueue();
        private static long nextLink;
        private static bool described;
        private static volatile bool shutDown;
        private static volatile bool bridgeClosed;
        private static SynchronizationContext context = DefaultQueue;
        private static Action<LogLevel, string> logHandler;

        /// <summary>A resolved link, on the main thread.</summary>
        public static event EventHandler<DeepLinkEventArgs> DeepLink;

        /// <summary>A first launch's deferred deep link, on the main thread.</summary>
        public static event EventHandler<DeepLinkEventArgs> DeferredDeepLink;

        /// <summary>An exception a handler of the host's threw (an event handler, the log
        /// handler). Null: written to standard error. Never thrown into the library.</summary>
        public static Action<Exception> CallbackFailed { get; set; }

        /// <summary>The queue steps go to when the host gives no context.</summary>
        public static MainThreadQueue MainThread { get { return DefaultQueue; } }

        /// <summary>Describes the host; once, before anything else. False when the host was
        /// already described or the library already used (the library writes why).</summary>
        public static bool DescribeHost(HostDescription host)
        {
            if (host == null) throw new ArgumentNullException("host");
            lock (Gate)
            {
                var native = new NativeHost();
                native.StructSize = (UIntPtr)Marshal.SizeOf(typeof(NativeHost));
                var allocated = new List<IntPtr>();
                try
                {
                    if (!described)
                    {
                        context = host.MainThreadContext ?? DefaultQueue;
                        logHandler = host.LogHandler;
                    }
                    native.MinimumLogLevel = (int)host.MinimumLogLevel;
                    native.ScreenWidth = host.ScreenWidth;
                    native.ScreenHeight = host.ScreenHeight;
                    native.StorePath = Utf8(host.StorePath ?? DefaultStorePath(), allocated,
                                            out native.StorePathLength);
                    native.OsName = Utf8(host.OsName, allocated, out native.OsNameLength);
                    native.OsVersion = Utf8(host.OsVersion, allocated, out native.OsVersionLength);
                    native.Model = Utf8(host.Model, allocated, out native.ModelLength);
                    native.ServiceBaseUrl = Utf8(host.ServiceBaseUrl, allocated,
                                                 out native.ServiceBaseUrlLength);
                    native.SingleInstance = host.SingleInstance ? 1 : 0;
                    // The library copies what it keeps before it returns.
                    var accepted = NativeMethods.nimbrel_dotnet_describe_host(
                        ref native, host.LogHandler != null ? 1 : 0) != 0;
                    if (!described) Register();
                    return accepted;
                }
                finally
                {
                    foreach (var pointer in allocated) Marshal.FreeHGlobal(pointer);
                }
            }
        }

        /// <summary>$XDG_DATA_HOME/&lt;application&gt;/nimbrel.sqlite (else under
        /// ~/.local/share): the application being the entry assembly's name, so that every
        /// Mono program does not share the runtime's.</summary>
        public static string DefaultStorePath()
        {
            var data = Environment.GetEnvironmentVariable("XDG_DATA_HOME");
            if (string.IsNullOrEmpty(data) || !data.StartsWith("/", StringComparison.Ordinal))
            {
                var home = Environment.GetEnvironmentVariable("HOME");
                if (string.IsNullOrEmpty(home)) home = "."; // no home at all: the current folder
                data = System.IO.Path.Combine(home, ".local/share");
            }
            return System.IO.Path.Combine(data, ApplicationName(), "nimbrel.sqlite");
        }

        private static string ApplicationName()
        {
            var entry = System.Reflection.Assembly.GetEntryAssembly();
            var name = entry != null ? entry.GetName().Name : null;
            if (string.IsNullOrEmpty(name)) name = AppDomain.CurrentDomain.FriendlyName;
            return string.IsNullOrEmpty(name) ? "dotnet-nimbrel" : name;
        }

        // Every call that may open the store describes the host first, so that an application
        // that never describes it still gets its own store and its events on its main thread.
        private static void EnsureHost()
        {
            if (described) return;
            lock (Gate)
            {
                if (!described) DescribeHost(new HostDescription());
            }
        }

        private static void Register()
        {
            described = true;
            var bridge = new Thread(Bridge);
            bridge.IsBackground = true; // a thread blocked in native code never holds up exit
            bridge.Name = "nimbrel-bridge";
            bridge.Start();
            NativeMethods.nimbrel_on_deep_link(DeepLinkCallback, IntPtr.Zero);
            NativeMethods.nimbrel_on_deferred_deep_link(DeferredCallback, IntPtr.Zero);
            // The library's own exit handler runs after the runtime has stopped; whatever it
            // would call back into must be stopped while the runtime still runs. Then the
            // bridge is woken for good: the runtime would wait out its poll otherwise.
            AppDomain.CurrentDomain.ProcessExit += (sender, e) =>
            {
                if (!shutDown) Shutdown(TimeSpan.FromSeconds(1.5));
                bridgeClosed = true;
                NativeMethods.nimbrel_dotnet_close();
            };
        }

        /// <summary>Runs the steps queued on Sdk.MainThread, on this thread; when none is,
        /// waits up to `timeout` for one. For hosts that gave no context.</summary>
        public static int RunPending(TimeSpan timeout)
        {
            EnsureHost();
            return DefaultQueue.RunPending(timeout);
        }

        public static int RunPending() { return RunPending(TimeSpan.Zero); }

        /// <summary>Configures the library with the service's API key; only the first call
        /// counts.</summary>
        public static void Configure(string apiKey)
        {
            if (apiKey == null) throw new ArgumentNullException("apiKey");
            EnsureHost();
            var bytes = Bytes(apiKey);
            NativeMethods.nimbrel_configure(bytes, Length(bytes));
        }

        /// <summary>Hands over a URL that opened the app. True when it is a /c/&lt;code&gt;
        /// link now resolving; its "fp" is kept for the deferred match, also before
        /// Configure.</summary>
        public static bool HandleUrl(string url)
        {
            if (url == null) throw new ArgumentNullException("url");
            EnsureHost();
            var bytes = Bytes(url);
            return NativeMethods.nimbrel_handle_url(bytes, Length(bytes)) != 0;
        }

        /// <summary>Hands over a universal link opened from the web page `webpageUrl`.</summary>
        public static bool HandleUniversalLink(string webpageUrl, string activityType = null)
        {
            EnsureHost();
            var url = webpageUrl == null ? null : Bytes(webpageUrl);
            var kind = activityType == null ? null : Bytes(activityType);
            return NativeMethods.nimbrel_handle_universal_link(kind, Length(kind), url,
                                                               Length(url)) != 0;
        }

        /// <summary>Records an event; `data` null for one without data.</summary>
        public static void Track(string name, IDictionary<string, string> data = null)
        {
            if (name == null) throw new ArgumentNullException("name");
            EnsureHost();
            var bytes = Bytes(name);
            var allocated = new List<IntPtr>();
            try
            {
                UIntPtr count;
                var pairs = Pairs(data, allocated, out count);
                NativeMethods.nimbrel_track(bytes, Length(bytes), pairs, count);
            }
            finally
            {
                foreach (var pointer in allocated) Marshal.FreeHGlobal(pointer);
            }
        }

        public static void ApplicationDidEnterBackground()
        {
            EnsureHost();
            NativeMethods.nimbrel_application_did_enter_background();
        }

        /// <summary>Sends every event recorded so far; waits at most `timeout` until the service
        /// has them (Delivered), or failing that until they are stored (Stored).</summary>
        public static FlushResult Flush(TimeSpan timeout)
        {
            EnsureHost();
            return (FlushResult)NativeMethods.nimbrel_flush(Milliseconds(timeout));
        }

        /// <summary>Flush(timeout), then stops the library; later calls are refused.</summary>
        public static FlushResult Shutdown(TimeSpan timeout)
        {
            EnsureHost();
            var result = (FlushResult)NativeMethods.nimbrel_shutdown(Milliseconds(timeout));
            shutDown = true;
            return result;
        }

        /// <summary>Consent: while false nothing is recorded or sent. Kept across launches.</summary>
        public static void SetTrackingEnabled(bool enabled)
        {
            EnsureHost();
            NativeMethods.nimbrel_set_tracking_enabled(enabled ? 1 : 0);
        }

        /// <summary>The loaded library's version.</summary>
        public static string Version
        {
            get
            {
                var text = NativeMethods.nimbrel_version();
                return Text(text, Strlen(text));
            }
        }

        /// <summary>Asks the service for a short link to `path`; the task completes on the main
        /// thread with the short URL, or fails with a NimbrelException.</summary>
        public static Task<string> CreateLinkAsync(string path,
                                                   IDictionary<string, string> data = null,
                                                   string campaign = null)
        {
            if (path == null) throw new ArgumentNullException("path");
            EnsureHost();
            // Continuations never run inside the library's step.
            var completion = new TaskCompletionSource<string>(
                TaskCreationOptions.RunContinuationsAsynchronously);
            long key;
            lock (Gate)
            {
                key = ++nextLink;
                Pending[key] = completion;
            }
            var bytes = Bytes(path);
            var tag = campaign == null ? null : Bytes(campaign);
            var allocated = new List<IntPtr>();
            try
            {
                UIntPtr count;
                var pairs = Pairs(data, allocated, out count);
                NativeMethods.nimbrel_create_link(bytes, Length(bytes), pairs, count, tag,
                                                  Length(tag), CreatedCallback, new IntPtr(key));
            }
            finally
            {
                foreach (var pointer in allocated) Marshal.FreeHGlobal(pointer);
            }
            return completion.Task;
        }

        // ---- Desktop apps

        /// <summary>Hands `url` (the link this launch was started with) to the app's running
        /// instance (a process that configured with HostDescription.SingleInstance), which
        /// handles it as HandleUrl would, on its main thread. True once it took the link (this
        /// process may then quit); false when none runs: carry on and handle it yourself. Call
        /// it after DescribeHost and before Configure. Waits at most a second.</summary>
        public static bool ForwardToRunningInstance(string url)
        {
            if (url == null) throw new ArgumentNullException("url");
            EnsureHost();
            var bytes = Bytes(url);
            return NativeMethods.nimbrel_forward_to_running_instance(bytes, Length(bytes)) != 0;
        }

        /// <summary>Registers the app as the current user's handler of the scheme's links
        /// (Linux: a desktop entry and the user's default in mimeapps.list); registering again
        /// replaces it. Throws UrlSchemeRegistrationException when the library refuses the
        /// registration, IOException when its files cannot be written.</summary>
        public static void RegisterUrlScheme(UrlSchemeRegistration registration)
        {
            Registration(registration, true);
        }

        /// <summary>Removes what RegisterUrlScheme wrote for the same scheme and entry; throws
        /// as it does.</summary>
        public static void UnregisterUrlScheme(UrlSchemeRegistration registration)
        {
            Registration(registration, false);
        }

        private static readonly string[] RegistrationMessages =
        {
            "유효하지 않은 URL 스킴", "유효하지 않은 앱 이름", "유효하지 않은 실행 명령",
            "유효하지 않은 데스크톱 항목 이름", "이 플랫폼에서는 아직 등록할 수 없습니다",
        };

        private static void Registration(UrlSchemeRegistration registration, bool register)
        {
            if (registration == null) throw new ArgumentNullException("registration");
            var allocated = new List<IntPtr>();
            try
            {
                var native = new NativeUrlSchemeRegistration();
                native.StructSize = (UIntPtr)Marshal.SizeOf(typeof(NativeUrlSchemeRegistration));
                native.Scheme = Utf8(registration.Scheme ?? "", allocated, out native.SchemeLength);
                native.ApplicationName = Utf8(registration.ApplicationName ?? "", allocated,
                                              out native.ApplicationNameLength);
                native.DesktopEntryId = Utf8(registration.DesktopEntryId, allocated,
                                             out native.DesktopEntryIdLength);
                var command = registration.Command ?? new string[0];
                native.Command = Marshal.AllocHGlobal(IntPtr.Size * Math.Max(1, command.Count));
                allocated.Add(native.Command);
                for (var i = 0; i < command.Count; i++)
                {
                    UIntPtr unused;
                    // A NUL would end the argument early in C: the library's own refusal of
                    // control characters, as a newline would get.
                    if (command[i] != null && command[i].IndexOf('\0') >= 0)
                        throw Refused(RegistrationError.InvalidCommand);
                    Marshal.WriteIntPtr(native.Command, i * IntPtr.Size,
                                        Utf8(command[i] ?? "", allocated, out unused));
                }
                native.CommandCount = new UIntPtr((uint)command.Count);
                var result = register ? NativeMethods.nimbrel_register_url_scheme(ref native)
                                      : NativeMethods.nimbrel_unregister_url_scheme(ref native);
                if (result > 0 && result <= RegistrationMessages.Length)
                    throw Refused((RegistrationError)result);
                if (result != 0)
                    throw new System.IO.IOException(
                        (register ? "registering" : "unregistering") + " the URL scheme failed: " +
                        "system error " + (-result), -result);
            }
            finally
            {
                foreach (var pointer in allocated) Marshal.FreeHGlobal(pointer);
            }
        }

        private static UrlSchemeRegistrationException Refused(RegistrationError error)
        {
            return new UrlSchemeRegistrationException(error,
                                                      RegistrationMessages[(int)error - 1]);
        }

        // ---- Callbacks: the native ones static and marked for AOT; none throws into the
        // library.

        // Takes what the library's threads queued: each step goes to the main thread's context,
        // each line to the log handler (on this thread, in order).
        private static void Bridge()
        {
            while (true)
            {
                IntPtr step, line;
                int level;
                UIntPtr length;
                var item = NativeMethods.nimbrel_dotnet_next(1000, out step, out level, out line,
                                                             out length);
                if (item == IntPtr.Zero)
                {
                    if (bridgeClosed) return;
                    continue;
                }
                try
                {
                    if (step != IntPtr.Zero)
                        Post(step);
                    else
                        Log(level, Text(line, length));
                }
                finally
                {
                    NativeMethods.nimbrel_dotnet_release(item);
                }
            }
        }

        private static void Post(IntPtr step)
        {
            try
            {
                context.Post(RunStep, step);
            }
            catch (Exception error)
            {
                // A step never run keeps a library task waiting: the queue takes it instead.
                Report(error);
                DefaultQueue.Post(RunStep, step);
            }
        }

        private static void RunStepOnMain(object step)
        {
            try
            {
                NativeMethods.nimbrel_step_run((IntPtr)step);
            }
            catch (Exception error)
            {
                Report(error);
            }
        }

        private static void Log(int level, string line)
        {
            try
            {
                var handler = logHandler;
                if (handler != null) handler((LogLevel)level, line);
            }
            catch (Exception error)
            {
                Report(error);
            }
        }

        [MonoPInvokeCallback(typeof(DeepLinkFn))]
        private static void OnDeepLinkNative(IntPtr userData, IntPtr link)
        {
            Raise(DeepLink, link);
        }

        [MonoPInvokeCallback(typeof(DeepLinkFn))]
        private static void OnDeferredNative(IntPtr userData, IntPtr link)
        {
            Raise(DeferredDeepLink, link);
        }

        private static void Raise(EventHandler<DeepLinkEventArgs> handlers, IntPtr link)
        {
            try
            {
                if (handlers == null) return;
                var args = LinkOf(link);
                // Each handler on its own: one that throws does not keep the others from it.
                foreach (EventHandler<DeepLinkEventArgs> handler in handlers.GetInvocationList())
                {
                    try
                    {
                        handler(null, args);
                    }
                    catch (Exception error)
                    {
                        Report(error);
                    }
                }
            }
            catch (Exception error)
            {
                Report(error);
            }
        }

        [MonoPInvokeCallback(typeof(CreateLinkFn))]
        private static void OnCreated(IntPtr userData, IntPtr shortUrl, UIntPtr length,
                                      IntPtr error)
        {
            try
            {
                TaskCompletionSource<string> completion;
                lock (Gate)
                {
                    var key = userData.ToInt64();
                    if (!Pending.TryGetValue(key, out completion)) return;
                    Pending.Remove(key);
                }
                if (error != IntPtr.Zero)
                {
                    var e = (NativeError)Marshal.PtrToStructure(error, typeof(NativeError));
                    completion.TrySetException(new NimbrelException(
                        (CreateLinkError)e.Code, Text(e.Domain, e.DomainLength), e.DomainValue,
                        Text(e.Message, e.MessageLength)));
                }
                else
                {
                    completion.TrySetResult(Text(shortUrl, length));
                }
            }
            catch (Exception failure)
            {
                Report(failure);
            }
        }

        private static void Report(Exception error)
        {
            try
            {
                var handler = CallbackFailed;
                if (handler != null)
                    handler(error);
                else
                    Console.Error.WriteLine("nimbrel: a handler threw: " + error);
            }
            catch (Exception)
            {
                // The report's own failure has nowhere left to go.
            }
        }

        // ---- Marshalling

        private static DeepLinkEventArgs LinkOf(IntPtr pointer)
        {
            var link = (NativeDeepLink)Marshal.PtrToStructure(pointer, typeof(NativeDeepLink));
            var parameters = new Dictionary<string, string>();
            var size = Marshal.SizeOf(typeof(NativeKeyValue));
            for (ulong i = 0; i < link.ParamCount.ToUInt64(); i++)
            {
                var pair = (NativeKeyValue)Marshal.PtrToStructure(
                    new IntPtr(link.Params.ToInt64() + (long)i * size), typeof(NativeKeyValue));
                parameters[Text(pair.Key, pair.KeyLength)] = Text(pair.Value, pair.ValueLength);
            }
            return new DeepLinkEventArgs(Text(link.Path, link.PathLength) ?? "", parameters,
                                         Text(link.ShortCode, link.ShortCodeLength));
        }

        private static string Text(IntPtr pointer, UIntPtr length)
        {
            if (pointer == IntPtr.Zero) return null;
            var bytes = new byte[(int)length.ToUInt64()];
            Marshal.Copy(pointer, bytes, 0, bytes.Length);
            return Encoding.UTF8.GetString(bytes);
        }

        private static UIntPtr Strlen(IntPtr pointer)
        {
            var length = 0;
            while (Marshal.ReadByte(pointer, length) != 0) length++;
            return new UIntPtr((uint)length);
        }

        private static byte[] Bytes(string text) { return Encoding.UTF8.GetBytes(text); }

        private static UIntPtr Length(byte[] bytes)
        {
            return new UIntPtr(bytes == null ? 0u : (uint)bytes.Length);
        }

        private static IntPtr Utf8(string text, List<IntPtr> allocated, out UIntPtr length)
        {
            length = UIntPtr.Zero;
            if (text == null) return IntPtr.Zero;
            var bytes = Bytes(text);
            var pointer = Marshal.AllocHGlobal(bytes.Length + 1);
            allocated.Add(pointer);
            Marshal.Copy(bytes, 0, pointer, bytes.Length);
            Marshal.WriteByte(pointer, bytes.Length, 0);
            length = Length(bytes);
            return pointer;
        }

        // A native array of the pairs; its bytes are in `allocated`, freed after the call (the
        // library copies them). Null data: no data at all.
        private static IntPtr Pairs(IDictionary<string, string> data, List<IntPtr> allocated,
                                    out UIntPtr count)
        {
            count = UIntPtr.Zero;
            if (data == null) return IntPtr.Zero;
            var size = Marshal.SizeOf(typeof(NativeKeyValue));
            var array = Marshal.AllocHGlobal(Math.Max(1, size * data.Count));
            allocated.Add(array);
            var i = 0;
            foreach (var entry in data)
            {
                var pair = new NativeKeyValue();
                pair.Key = Utf8(entry.Key, allocated, out pair.KeyLength);
                pair.Value = Utf8(entry.Value ?? "", allocated, out pair.ValueLength);
                Marshal.StructureToPtr(pair, new IntPtr(array.ToInt64() + i * size), false);
                i++;
            }
            count = new UIntPtr((uint)data.Count);
            return array;
        }

        private static long Milliseconds(TimeSpan timeout)
        {
            return Math.Max(0L, (long)Math.Round(timeout.TotalMilliseconds));
        }
    }
}
