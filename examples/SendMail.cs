// Sends one e-mail through quor_smtp from C#, with P/Invoke.
//
//   SendMail [--ansi] SERVER[:PORT] FROM TO SUBJECT MESSAGE [ATTACHMENT]
//
// for example
//
//   SendMail 127.0.0.1:2525 "Ann <ann@example.test>" "bo@example.test;cy@example.test" ^
//            "Hello" "Sent from C#." notes.txt
//
// The 16-bit build (quor_smtp_u.dll) is the one for .NET: its texts are
// UTF-16, as .NET's strings are, so CharSet.Unicode hands them over as they
// are. --ansi uses the 8-bit build (quor_smtp.dll) with CharSet.Ansi, whose
// texts are in the system's ANSI code page (UTF-8 under Mono on Linux).
//
// Build with the .NET SDK (csc) or Mono (mcs SendMail.cs) and put the DLLs
// beside SendMail.exe. Under Mono on Linux the same declarations load
// libquor_smtp_u.so and libquor_smtp.so from LD_LIBRARY_PATH.
//
// Failures are written to the event log under "QUOR_SMTP"; after one the
// program prints the reply that decided the call ("550 5.1.1 ...").
using System;
using System.Runtime.InteropServices;
using System.Text;

static class QuorSmtpWide
{
    // On 32-bit Windows both exports are __stdcall, the Win32 API's
    // convention (CallingConvention.Winapi, DllImport's default); elsewhere
    // there is only one. QuorBool is one byte: MarshalAs U1, never the
    // 4-byte Win32 BOOL that an unmarked bool would be.
    [DllImport("quor_smtp_u", CharSet = CharSet.Unicode, ExactSpelling = true)]
    public static extern int QuorSendMail(string server, string from, string to, string subject,
                                          string message, string queryResults, string attachment,
                                          string cc, string bcc,
                                          [MarshalAs(UnmanagedType.U1)] bool attachQueryResults,
                                          [MarshalAs(UnmanagedType.U1)] bool logSuccess);

    // The reply code that decided this thread's last QuorSendMail call, with
    // "CODE X.Y.Z TEXT" copied into text (size: its capacity in characters).
    [DllImport("quor_smtp_u", CharSet = CharSet.Unicode, ExactSpelling = true)]
    public static extern int QuorLastStatus(StringBuilder text, int size);
}

static class QuorSmtpAnsi
{
    [DllImport("quor_smtp", CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int QuorSendMail(string server, string from, string to, string subject,
                                          string message, string queryResults, string attachment,
                                          string cc, string bcc,
                                          [MarshalAs(UnmanagedType.U1)] bool attachQueryResults,
                                          [MarshalAs(UnmanagedType.U1)] bool logSuccess);

    [DllImport("quor_smtp", CharSet = CharSet.Ansi, ExactSpelling = true)]
    public static extern int QuorLastStatus(StringBuilder text, int size);
}

static class SendMail
{
    static int Main(string[] args)
    {
        bool ansi = args.Length > 0 && args[0] == "--ansi";
        int first = ansi ? 1 : 0;
        int count = args.Length - first;
        if (count != 5 && count != 6)
        {
            Console.Error.WriteLine(
                "usage: SendMail [--ansi] SERVER[:PORT] FROM TO SUBJECT MESSAGE [ATTACHMENT]");
            return 2;
        }
        string server = args[first], from = args[first + 1], to = args[first + 2];
        string subject = args[first + 3], message = args[first + 4];
        string attachment = count == 6 ? args[first + 5] : null;  // null: not given

        int result = ansi
            ? QuorSmtpAnsi.QuorSendMail(server, from, to, subject, message, null, attachment,
                                        null, null, false, false)
            : QuorSmtpWide.QuorSendMail(server, from, to, subject, message, null, attachment,
                                        null, null, false, false);
        if (result != 0)
        {
            var status = new StringBuilder(512);
            int code = ansi ? QuorSmtpAnsi.QuorLastStatus(status, status.Capacity)
                            : QuorSmtpWide.QuorLastStatus(status, status.Capacity);
            Console.Error.WriteLine("QuorSendMail failed with {0} (see the event log)", result);
            if (code != 0)
                Console.Error.WriteLine(status.ToString());
            return 1;
        }
        Console.WriteLine("sent");
        return 0;
    }
}
