{{! Plain-text repack report, German. Expanded with whitespace stripped:
    line breaks are written as BI_NEWLINE. }}
Diese Nachricht wurde vom Mailfilter umverpackt.{{BI_NEWLINE}}
{{#S_REASON_THREAT}}Grund: Darin wurde eine Bedrohung gefunden.{{BI_NEWLINE}}{{/S_REASON_THREAT}}
{{#S_REASON_URL}}Grund: Sie verweist auf eine Website einer gesperrten Kategorie.{{BI_NEWLINE}}{{/S_REASON_URL}}
{{#S_REASON_SPAM}}Grund: Sie sieht nach Spam aus.{{BI_NEWLINE}}{{/S_REASON_SPAM}}
{{#S_REASON_CUSTOM}}Grund: Eine Filterregel hat es verlangt.{{BI_NEWLINE}}{{/S_REASON_CUSTOM}}
{{#S_CUSTOM_REPACK_STRING}}{{CUSTOM_REPACK_STRING}}{{BI_NEWLINE}}{{/S_CUSTOM_REPACK_STRING}}
{{#S_REPACKED_PARTS}}Diese Anhänge wurden in das angehängte Archiv quarantine.zip verschoben:{{BI_NEWLINE}}
{{#S_REPACKED_PART}}- {{PART_NAME}}{{#S_PART_REPLACED}} (eine bereinigte Kopie bleibt in der Nachricht){{/S_PART_REPLACED}}{{BI_NEWLINE}}{{/S_REPACKED_PART}}
{{/S_REPACKED_PARTS}}
{{#S_REPACKED_WHOLE}}Die ursprüngliche Nachricht liegt als original_message.eml im angehängten Archiv quarantine.zip.{{BI_NEWLINE}}{{/S_REPACKED_WHOLE}}
{{#S_PASSWORD_PROTECTED_ARCHIVE}}Das Archiv ist durch ein Passwort geschützt; Ihr Administrator nennt es Ihnen.{{BI_NEWLINE}}{{/S_PASSWORD_PROTECTED_ARCHIVE}}
{{#S_PLAIN_ARCHIVE}}Das Archiv hat kein Passwort. Öffnen Sie es nur, wenn Sie dem Absender vertrauen.{{BI_NEWLINE}}{{/S_PLAIN_ARCHIVE}}
{{#S_QUARANTINE_ID}}Quarantäne-Nummer: {{QUARANTINE_ID}}{{BI_NEWLINE}}{{/S_QUARANTINE_ID}}
{{#S_CONTACTS}}Kontakt: {{CONTACTS}}{{BI_NEWLINE}}{{/S_CONTACTS}}
{{BI_NEWLINE}}
