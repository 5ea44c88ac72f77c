// placeholder: filled in with the code that belongs here
