# Background launcher of Corvane (Windows): runs the `service` command of this installation without a
# window and keeps it running until it ends for a reason a restart cannot cure.
#
# Started hidden by the configurator as
#   powershell.exe -NoProfile -ExecutionPolicy Bypass -File <root>\scripts\run-supervisor.ps1
# with the project root as working folder; needs no arguments.
#
# Policy
# - Lock: while it supervises it holds .runtime\supervisor.pid open with byte 0 locked (the lock the
#   program's probe tests) and writes its process id there. The lock dies with the script, so a crash
#   never leaves it behind. A second supervisor that finds the lock held ends at once with 0 and leaves
#   the running one alone.
# - Program: <root>\Corvane.exe (installed edition), else <root>\build\Corvane.exe (source checkout).
#   When neither exists it ends with 1 before taking the lock.
# - Exit code of the service, and what follows:
#     0   stopped on request (stop.flag) or the Telegram login is missing: end with 0;
#     2   configuration or credentials invalid: end with 2 (only the user can fix that);
#     any other code: unexpected, start it again after a pause of 5 s, doubled after every further
#         unexpected end up to 300 s, and back to 5 s after a run of 10 minutes.
# - A stop.flag present after an unexpected end, or appearing during the pause (looked for every
#   second), ends the supervisor with 0 without a new start.

$ErrorActionPreference = 'Stop'

$root = (Resolve-Path -LiteralPath (Join-Path $PSScriptRoot '..')).ProviderPath
$runtime = Join-Path $root '.runtime'
$stopFlag = Join-Path $runtime 'stop.flag'
$pidFile = Join-Path $runtime 'supervisor.pid'

$program = $null
foreach ($candidate in @((Join-Path $root 'Corvane.exe'), (Join-Path $root 'build\Corvane.exe'))) {
    if (Test-Path -LiteralPath $candidate -PathType Leaf) {
        $program = $candidate
        break
    }
}
if ($null -eq $program) {
    [Console]::Error.WriteLine("run-supervisor: Corvane.exe not found under $root")
    exit 1
}

[void][System.IO.Directory]::CreateDirectory($runtime)
$lockStream = $null
try {
    $lockStream = [System.IO.File]::Open($pidFile, [System.IO.FileMode]::OpenOrCreate,
        [System.IO.FileAccess]::ReadWrite, [System.IO.FileShare]::ReadWrite)
    $lockStream.Lock(0, 1)
} catch {
    # Held by another supervisor (the lock or the open was refused).
    if ($null -ne $lockStream) { $lockStream.Dispose() }
    exit 0
}

try {
    # Written through the locking handle, which the lock does not bar.
    $digits = [System.Text.Encoding]::ASCII.GetBytes([string]$PID)
    $lockStream.SetLength(0)
    $lockStream.Write($digits, 0, $digits.Length)
    $lockStream.Flush()

    $pause = 5
    $maxPause = 300
    $steadySeconds = 600

    while ($true) {
        $startInfo = New-Object System.Diagnostics.ProcessStartInfo
        $startInfo.FileName = $program
        $startInfo.Arguments = 'service'
        $startInfo.WorkingDirectory = $root
        $startInfo.UseShellExecute = $false
        $startInfo.CreateNoWindow = $true
        $started = [DateTime]::UtcNow
        $service = [System.Diagnostics.Process]::Start($startInfo)
        $service.WaitForExit()
        $code = $service.ExitCode
        $service.Dispose()

        if ($code -eq 0) { exit 0 }
        if ($code -eq 2) { exit 2 }

        if (([DateTime]::UtcNow - $started).TotalSeconds -ge $steadySeconds) { $pause = 5 }
        for ($waited = 0; $waited -lt $pause; $waited++) {
            if (Test-Path -LiteralPath $stopFlag -PathType Leaf) { exit 0 }
            Start-Sleep -Seconds 1
        }
        if (Test-Path -LiteralPath $stopFlag -PathType Leaf) { exit 0 }
        $pause = [Math]::Min($pause * 2, $maxPause)
    }
} finally {
    try { $lockStream.Unlock(0, 1) } catch { }
    $lockStream.Dispose()
}
