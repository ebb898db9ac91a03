// The library's story told through Nimbrel.Sdk, as one of the two installations that
// tests/capi/run_story.py drives against the emulator:
//
//   NimbrelStory.exe <queue|context> share <service> <store>
//   NimbrelStory.exe <queue|context> open <service> <store> <app link> <short url>
//   NimbrelStory.exe default <service>  (no host described: the application's default store)
//   NimbrelStory.exe misuse              (null arguments refused)
//   NimbrelStory.exe exit <service> <store>       (prints "returning", then returns from Main)
//   NimbrelStory.exe register            (the URL scheme in the XDG folders it is given)
//   NimbrelStory.exe instance <service> <store>   (the running instance: prints its short
//                                        link, then waits for a forwarded link)
//   NimbrelStory.exe forward <service> <store> <url>  (a later launch that forwards its link)
//
// "queue": the main thread runs Sdk.RunPending() as a Unity game would each frame; "context":
// the host gives a SynchronizationContext of its own, a UI thread. Every callback must come on
// that thread; the story fails (exit 1) on any broken promise.
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using Nimbrel;

internal sealed class Failure : Exception
{
    public Failure(string message) : base(message) { }
}

// A UI thread: runs what is posted to it, in order, until the process ends.
internal sealed class UiThread : SynchronizationContext
{
    private readonly BlockingCollection<KeyValuePair<SendOrPostCallback, object>> work =
        new BlockingCollection<KeyValuePair<SendOrPostCallback, object>>();
    public readonly Thread Thread;

    public UiThread()
    {
        Thread = new Thread(() =>
        {
            SynchronizationContext.SetSynchronizationContext(this);
            foreach (var item in work.GetConsumingEnumerable()) item.Key(item.Value);
        });
        Thread.IsBackground = true;
        Thread.Start();
    }

    public override void Post(SendOrPostCallback callback, object state)
    {
        work.Add(new KeyValuePair<SendOrPostCallback, object>(callback, state));
    }
}

internal static class Story
{
    private const string ApiKey = "capi-story-key"; // run_story.py's
    private static readonly TimeSpan Wait = TimeSpan.FromSeconds(20);

    private static UiThread ui;            // null: the main thread's queue
    private static int mainThread;
    private static readonly List<string> Misplaced = new List<string>();
    private static readonly ConcurrentQueue<string> Lines = new ConcurrentQueue<string>();
    private static readonly ConcurrentQueue<Exception> Failed = new ConcurrentQueue<Exception>();

    private static void Check(bool condition, string what)
    {
        if (!condition) throw new Failure(what);
    }

    private static void OnMainThread(string what)
    {
        if (Thread.CurrentThread.ManagedThreadId != mainThread)
            lock (Misplaced) Misplaced.Add(what + " off the main thread");
    }

    private static void Describe(string service, string store)
    {
        var host = new HostDescription
        {
            MainThreadContext = ui,
            StorePath = store,
            ServiceBaseUrl = service,
            OsName = "DotNetOS",
            LogHandler = (level, line) =>
            {
                Lines.Enqueue(level + " " + line);
                Console.WriteLine(line); // the driver shows it
            },
        };
        Sdk.CallbackFailed = Failed.Enqueue;
        Check(Sdk.DescribeHost(host), "the first DescribeHost");
        Check(!Sdk.DescribeHost(host), "a second DescribeHost was accepted");
    }

    // Runs `story` on the main thread (the queue's or the UI thread) to its end.
    private static void RunOnMain(Func<Task> story)
    {
        Task task = null;
        if (ui == null)
        {
            SynchronizationContext.SetSynchronizationContext(Sdk.MainThread);
            task = story();
            var deadline = DateTime.UtcNow + TimeSpan.FromSeconds(120);
            while (!task.IsCompleted && DateTime.UtcNow < deadline)
                Sdk.RunPending(TimeSpan.FromMilliseconds(100));
        }
        else
        {
            var started = new TaskCompletionSource<Task>();
            ui.Post(_ => started.SetResult(story()), null);
            task = started.Task.Result;
            task.Wait(TimeSpan.FromSeconds(120));
        }
        Check(task.IsCompleted, "the story did not finish");
        task.GetAwaiter().GetResult(); // its failure, if any
    }

    // Completes when `signal` does, on the awaiting thread's context; fails after Wait.
    private static async Task Within<T>(Task<T> signal, string what)
    {
        var first = await Task.WhenAny(signal, Task.Delay(Wait));
        Check(first == signal, what);
    }

    private static async Task Share(string service, string store)
    {
        Describe(service, store);
        try
        {
            await Sdk.CreateLinkAsync("/products/42");
            throw new Failure("a link was created before Configure");
        }
        catch (NimbrelException error)
        {
            Check(error.Code == CreateLinkError.NotConfigured &&
                  error.Domain == "nimbrel.createLink" &&
                  error.Message == "SDK가 초기화되지 않았습니다",
                  "the error before Configure: " + error.Code + " " + error.Domain + " " +
                  error.Message);
        }
        OnMainThread("the failed link's continuation");
        Sdk.Configure(ApiKey);
        var data = new Dictionary<string, string> { { "size", "L" }, { "color", "red" } };
        var created = Sdk.CreateLinkAsync("/products/42", data, "spring");
        await Within(created, "no short link");
        OnMainThread("the link's continuation");
        var url = created.Result;
        Check(url.StartsWith(service + "/c/", StringComparison.Ordinal), "the short URL " + url);
        Console.WriteLine("short_url " + url);
        Console.Out.Flush();
    }

    private static string Show(DeepLinkEventArgs link)
    {
        return link.Path + " " + string.Join(",", link.Parameters.OrderBy(p => p.Key, StringComparer.Ordinal)
                                                   .Select(p => p.Key + "=" + p.Value));
    }

    private static void Subscribe(TaskCompletionSource<DeepLinkEventArgs> deferred,
                                  TaskCompletionSource<DeepLinkEventArgs> opened,
                                  TaskCompletionSource<DeepLinkEventArgs> openedAgain)
    {
        Sdk.DeferredDeepLink += (sender, link) =>
        {
            OnMainThread("DeferredDeepLink");
            deferred.TrySetResult(link);
        };
        // A handler that throws comes first: the next one still gets the link.
        Sdk.DeepLink += (sender, link) => { throw new InvalidOperationException("a broken handler"); };
        Sdk.DeepLink += (sender, link) =>
        {
            OnMainThread("DeepLink");
            if (!opened.TrySetResult(link))
                openedAgain.TrySetResult(link);
        };
        // Only the binding holds the native callbacks' delegates: they must survive this.
        GC.Collect();
        GC.WaitForPendingFinalizers();
        GC.Collect();
    }

    private static async Task Open(string service, string store, string appLink, string shortUrl)
    {
        Describe(service, store);
        var deferred = new TaskCompletionSource<DeepLinkEventArgs>();
        var opened = new TaskCompletionSource<DeepLinkEventArgs>();
        var openedAgain = new TaskCompletionSource<DeepLinkEventArgs>();
        Subscribe(deferred, opened, openedAgain);
        Sdk.SetTrackingEnabled(true); // on by default: changes nothing

        // Before Configure the link's fp is kept for the deferred match, and the link itself is
        // held and resolved once configured.
        Check(Sdk.HandleUrl(appLink), "the app link was not held before Configure");
        Sdk.Configure(ApiKey);
        await Within(deferred.Task, "no deferred deep link");
        var first = deferred.Task.Result;
        Check(Show(first) == "/products/42 color=red,size=L" && !string.IsNullOrEmpty(first.ShortCode),
              "the deferred deep link: " + Show(first) + " " + first.ShortCode);
        Check(Lines.Contains("Info [Nimbrel] 디퍼드 딥링크 매칭 성공: /products/42"),
              "the log handler missed the match's line");

        await Within(opened.Task, "the opening link did not resolve");
        Check(Sdk.HandleUrl(shortUrl), "HandleUrl refused the short link");
        await Within(openedAgain.Task, "the link did not resolve");
        var code = shortUrl.Substring(shortUrl.LastIndexOf('/') + 1);
        foreach (var link in new[] { opened.Task.Result, openedAgain.Task.Result })
            Check(Show(link) == "/products/42 color=red,size=L" && link.ShortCode == code,
                  "the deep link: " + Show(link) + " " + link.ShortCode);
        Check(Failed.Count == 2 && Failed.All(e => e.Message == "a broken handler"),
              "the broken handler's exception was not reported once per link");

        Sdk.Track("purchase", new Dictionary<string, string> { { "sku", "42" }, { "price", "9.99" } });
        Sdk.Track("viewed");
        Sdk.ApplicationDidEnterBackground();
        // Blocking calls belong off the main thread; any thread may make them.
        var flushed = await Task.Run(() => Sdk.Flush(TimeSpan.FromSeconds(10)));
        Console.WriteLine("flush " + (flushed == FlushResult.Delivered ? "delivered" : flushed.ToString()));
        Console.Out.Flush();
        Check(flushed == FlushResult.Delivered, "flush: " + flushed);

        // The main thread keeps running (the background move's delivery starts there) until
        // the driver has seen what it needs and closes standard input.
        var ended = Task.Run(() => Console.In.ReadToEnd());
        var first60 = await Task.WhenAny(ended, Task.Delay(TimeSpan.FromSeconds(60)));
        Check(first60 == ended, "the driver never closed standard input");

        var down = Sdk.Shutdown(TimeSpan.FromSeconds(5));
        Check(down != FlushResult.NotConfigured, "the first Shutdown: " + down);
        Check(Sdk.Shutdown(TimeSpan.FromSeconds(5)) == FlushResult.NotConfigured, "a second Shutdown");
        lock (Misplaced) Check(Misplaced.Count == 0, string.Join("; ", Misplaced));
    }

    // No StorePath: the store must be named after this application, not after "mono".
    private static void DefaultStore(string service)
    {
        var data = Path.Combine(Path.GetTempPath(), "nimbrel-dotnet-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(data);
        Environment.SetEnvironmentVariable("XDG_DATA_HOME", data); // read by the library too
        var expected = Path.Combine(data, "NimbrelStory", "nimbrel.sqlite");
        Check(Sdk.DefaultStorePath() == expected, "the default store " + Sdk.DefaultStorePath());
        // No DescribeHost at all: the first call describes the host with the defaults.
        Check(Sdk.HandleUrl("myapp://open/c/Abc1234?fp=8480f6c11ec105cc3943c211cbc1152c"),
              "a link before Configure was not held");
        Check(Sdk.Shutdown(TimeSpan.FromSeconds(1)) == FlushResult.NotConfigured, "Shutdown");
        var made = Directory.GetDirectories(data).Select(Path.GetFileName).ToArray();
        Check(File.Exists(expected) && made.Length == 1,
              "stores made: " + string.Join(", ", made));
        Console.WriteLine("default store: " + expected);
        Directory.Delete(data, true);
    }

    // Each null argument the API takes no null for: an ArgumentNullException naming it, at the
    // call (before anything reaches the library).
    private static void Misuse()
    {
        var rows = new KeyValuePair<string, Action>[]
        {
            Row("apiKey", () => Sdk.Configure(null)),
            Row("name", () => Sdk.Track(null)),
            Row("name", () => Sdk.Track(null, new Dictionary<string, string> { { "k", "v" } })),
            Row("url", () => Sdk.HandleUrl(null)),
            Row("path", () => Sdk.CreateLinkAsync(null)),
            Row("url", () => Sdk.ForwardToRunningInstance(null)),
            Row("registration", () => Sdk.RegisterUrlScheme(null)),
            Row("host", () => Sdk.DescribeHost(null)),
        };
        var failed = new List<string>();
        foreach (var row in rows)
        {
            try
            {
                row.Value();
                failed.Add(row.Key + ": accepted");
            }
            catch (ArgumentNullException error)
            {
                if (error.ParamName != row.Key) failed.Add(row.Key + ": named " + error.ParamName);
            }
        }
        Check(failed.Count == 0, string.Join("; ", failed));
        Console.WriteLine("misuse: " + rows.Length + " refused");
    }

    private static KeyValuePair<string, Action> Row(string parameter, Action call)
    {
        return new KeyValuePair<string, Action>(parameter, call);
    }

    // Delivers everything, then returns from Main: the process must end right after.
    private static void Exit(string service, string store)
    {
        Sdk.DescribeHost(new HostDescription { ServiceBaseUrl = service, StorePath = store,
                                               LogHandler = (level, line) => { } });
        Sdk.Configure(ApiKey);
        Sdk.Track("before_exit");
        var down = Sdk.Shutdown(TimeSpan.FromSeconds(10));
        Check(down == FlushResult.Delivered, "Shutdown: " + down);
        Console.WriteLine("returning");
        Console.Out.Flush();
    }

    // In XDG folders the driver made: registered, removed, refused, and a system failure.
    private static void Register()
    {
        var data = Environment.GetEnvironmentVariable("XDG_DATA_HOME");
        var entry = Path.Combine(data, "applications", "nimbrelstory-url-handler.desktop");
        var registration = new UrlSchemeRegistration
        {
            Scheme = "nimbrelstory",
            ApplicationName = "Nimbrel Story",
            Command = new[] { "/usr/bin/mono", "/opt/story/NimbrelStory.exe", "forward" },
        };
        Sdk.RegisterUrlScheme(registration);
        Check(File.ReadAllText(entry).Contains("MimeType=x-scheme-handler/nimbrelstory;"),
              "the desktop entry");
        Sdk.UnregisterUrlScheme(registration);
        Check(!File.Exists(entry), "the entry stayed");

        var refusals = new[]
        {
            new KeyValuePair<RegistrationError, UrlSchemeRegistration>(
                RegistrationError.InvalidScheme, new UrlSchemeRegistration
                { Scheme = "2fa", ApplicationName = "A", Command = new[] { "/bin/a" } }),
            new KeyValuePair<RegistrationError, UrlSchemeRegistration>(
                RegistrationError.InvalidCommand, new UrlSchemeRegistration
                { Scheme = "a", ApplicationName = "A", Command = new string[0] }),
            new KeyValuePair<RegistrationError, UrlSchemeRegistration>(
                RegistrationError.InvalidCommand, new UrlSchemeRegistration
                { Scheme = "a", ApplicationName = "A", Command = new[] { "/bin/a\0b" } }),
            new KeyValuePair<RegistrationError, UrlSchemeRegistration>(
                RegistrationError.InvalidDesktopEntryId, new UrlSchemeRegistration
                { Scheme = "a", ApplicationName = "A", Command = new[] { "/bin/a" },
                  DesktopEntryId = "../escape" }),
        };
        foreach (var refusal in refusals)
        {
            try
            {
                Sdk.RegisterUrlScheme(refusal.Value);
                throw new Failure(refusal.Key + " was accepted");
            }
            catch (UrlSchemeRegistrationException error)
            {
                Check(error.Error == refusal.Key, "refused as " + error.Error);
                Check(error.Message.StartsWith("유효하지 않은", StringComparison.Ordinal),
                      "the message " + error.Message);
            }
        }
        // A data folder that is a file: the library's own -errno, as an IOException.
        var file = Path.Combine(data, "not-a-folder");
        File.WriteAllText(file, "");
        Environment.SetEnvironmentVariable("XDG_DATA_HOME", file);
        try
        {
            Sdk.RegisterUrlScheme(registration);
            throw new Failure("registered under a file");
        }
        catch (IOException error)
        {
            Check(error.HResult > 0 && error.Message.Contains("system error"),
                  "the system failure: " + error.Message);
        }
        Console.WriteLine("register: ok");
    }

    private static void Desktop(string service, string store, bool singleInstance)
    {
        Check(Sdk.DescribeHost(new HostDescription
        {
            ServiceBaseUrl = service,
            StorePath = store,
            SingleInstance = singleInstance,
            LogHandler = (level, line) => Console.WriteLine(line),
        }), "DescribeHost");
    }

    // The running instance: a forwarded link reaches its DeepLink handler, on its main thread.
    private static void Instance(string service, string store)
    {
        SynchronizationContext.SetSynchronizationContext(Sdk.MainThread);
        mainThread = Thread.CurrentThread.ManagedThreadId;
        Desktop(service, store, true);
        DeepLinkEventArgs forwarded = null;
        Sdk.DeepLink += (sender, link) =>
        {
            OnMainThread("the forwarded link");
            forwarded = link;
        };
        Sdk.Configure(ApiKey); // from here on this process is the instance
        var created = Sdk.CreateLinkAsync("/products/77");
        var deadline = DateTime.UtcNow + TimeSpan.FromSeconds(60);
        while (!created.IsCompleted && DateTime.UtcNow < deadline)
            Sdk.RunPending(TimeSpan.FromMilliseconds(100));
        Console.WriteLine("short_url " + created.Result);
        Console.Out.Flush();
        while (forwarded == null && DateTime.UtcNow < deadline)
            Sdk.RunPending(TimeSpan.FromMilliseconds(100));
        Check(forwarded != null, "no forwarded link arrived");
        Console.WriteLine("forwarded " + forwarded.Path + " " + forwarded.ShortCode);
        Check(Sdk.Shutdown(TimeSpan.FromSeconds(5)) != FlushResult.NotConfigured, "Shutdown");
    }

    private static int Forward(string service, string store, string url)
    {
        Desktop(service, store, true);
        var taken = Sdk.ForwardToRunningInstance(url);
        Console.WriteLine("taken " + taken);
        return taken ? 0 : 3;
    }

    private static int Main(string[] args)
    {
        try
        {
            if (args.Length == 2 && args[0] == "default")
            {
                DefaultStore(args[1]);
                return 0;
            }
            if (args.Length == 1 && args[0] == "misuse")
            {
                Misuse();
                return 0;
            }
            if (args.Length == 3 && args[0] == "exit")
            {
                Exit(args[1], args[2]);
                return 0;
            }
            if (args.Length == 1 && args[0] == "register")
            {
                Register();
                return 0;
            }
            if (args.Length == 3 && args[0] == "instance")
            {
                Instance(args[1], args[2]);
                lock (Misplaced) Check(Misplaced.Count == 0, string.Join("; ", Misplaced));
                return 0;
            }
            if (args.Length == 4 && args[0] == "forward") return Forward(args[1], args[2], args[3]);
            Check(args.Length >= 4 && (args[0] == "queue" || args[0] == "context"),
                  "usage: NimbrelStory.exe <queue|context> share|open <service> <store> ...");
            if (args[0] == "context") ui = new UiThread();
            mainThread = ui != null ? ui.Thread.ManagedThreadId : Thread.CurrentThread.ManagedThreadId;
            if (args[1] == "share" && args.Length == 4)
                RunOnMain(() => Share(args[2], args[3]));
            else if (args[1] == "open" && args.Length == 6)
                RunOnMain(() => Open(args[2], args[3], args[4], args[5]));
            else
                throw new Failure("unknown phase " + args[1]);
            lock (Misplaced) Check(Misplaced.Count == 0, string.Join("; ", Misplaced));
            return 0;
        }
        catch (Exception error)
        {
            Console.Error.WriteLine("story: " + error);
            return 1;
        }
    }
}
