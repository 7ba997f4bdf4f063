' The demo's save script for simapp's built-in editor, run in the user's session
' before a standby: the editor's text goes into the power change's document
' store through its Save As dialog, then the editor ends. scripts/setup-root.sh
' signs a copy with the demo key and puts it in the scripts folder.
Dim editor, item, path, dialog, field, buttons
Set editor = Process.FindWindowsByClass("SimEditor").Item(0)
Set item = editor.GetMenuItemByPath("&File->Save &As...")
Call item.Select(True)
path = KestrovaDocumentStore.GetNew("Untitled.txt", "Untitled.txt")
Set dialog = Process.FindWindowsByClass("Dialog").Item(0)
Set field = dialog.GetChildWindows().FilterByClass("Edit").Item(0)
field.Text = path
Set buttons = dialog.GetChildWindows().FilterByAccState(256)
buttons.Item(0).ClickButton
Process.Terminate
