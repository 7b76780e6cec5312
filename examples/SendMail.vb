' Sends one e-mail through quor_smtp from VB.NET, with Declare.
'
'   SendMail SERVER[:PORT] FROM TO SUBJECT MESSAGE [ATTACHMENT]
'
' Declare Unicode takes the 16-bit build (quor_smtp_u.dll), whose texts are
' UTF-16 like .NET's strings; Declare Ansi would take the 8-bit build
' (quor_smtp.dll), whose texts are in the system's ANSI code page. On 32-bit
' Windows both exports are __stdcall, which Declare uses. QuorBool is one
' byte: MarshalAs U1, never the 4-byte Win32 BOOL of an unmarked Boolean.
'
' Build with the .NET SDK (vbc SendMail.vb) and put quor_smtp_u.dll beside
' SendMail.exe. Failures are written to the event log under "QUOR_SMTP"; after
' one the program prints the reply that decided the call.
Imports System.Runtime.InteropServices
Imports System.Text

Module SendMail
    Declare Unicode Function QuorSendMail Lib "quor_smtp_u.dll" (
        server As String, sender As String, recipients As String, subject As String,
        message As String, queryResults As String, attachment As String,
        cc As String, bcc As String,
        <MarshalAs(UnmanagedType.U1)> attachQueryResults As Boolean,
        <MarshalAs(UnmanagedType.U1)> logSuccess As Boolean) As Integer

    ' The reply code that decided this thread's last QuorSendMail call, with
    ' "CODE X.Y.Z TEXT" copied into text (size: its capacity in characters).
    Declare Unicode Function QuorLastStatus Lib "quor_smtp_u.dll" (
        text As StringBuilder, size As Integer) As Integer

    Function Main(args As String()) As Integer
        If args.Length <> 5 AndAlso args.Length <> 6 Then
            Console.Error.WriteLine("usage: SendMail SERVER[:PORT] FROM TO SUBJECT MESSAGE [ATTACHMENT]")
            Return 2
        End If
        ' Nothing stands for an argument not given.
        Dim attachment As String = If(args.Length = 6, args(5), Nothing)
        Dim result As Integer = QuorSendMail(args(0), args(1), args(2), args(3), args(4),
                                             Nothing, attachment, Nothing, Nothing, False, False)
        If result <> 0 Then
            Dim status As New StringBuilder(512)
            Dim code As Integer = QuorLastStatus(status, status.Capacity)
            Console.Error.WriteLine("QuorSendMail failed with {0} (see the event log)", result)
            If code <> 0 Then Console.Error.WriteLine(status.ToString())
            Return 1
        End If
        Console.WriteLine("sent")
        Return 0
    End Function
End Module
