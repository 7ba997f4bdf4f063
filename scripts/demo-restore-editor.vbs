' The demo's restore script for simapp's built-in editor, run in the user's
' session when a document that scripts/demo-save-editor.vbs rescued is asked for
' again. scripts/setup-root.sh signs a copy with the demo key and puts it in the
' scripts folder beside the save script.
'
' A script here can neither start a program nor read a file, and the editor
' opens none: the saved text cannot be put back into an editor. The script
' names where the text lies and fails, so that the document is not recorded as
' recovered while nobody has it back.
Dim documents, document
Set documents = KestrovaRestoreScriptArgs.RestoreDocuments
If documents.Count > 0 Then
  Set document = documents.Item(0)
  Err.Raise &H80040001, "restore-editor.vbs", "The editor cannot open a saved document: the text of " & _
    document.Name & " is in " & document.TempPath
End If
